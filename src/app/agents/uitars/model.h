#pragma once

// The model client of the GUI agent: one OpenAI-compatible chat-completions
// request per step to a UI-TARS-family server, built from the family's
// profile (prompt, sampling, stop settings), and the reply parsed into
// action records in pointer coordinates.

#include "app/agents/uitars/move_reader.h"
#include "app/agents/uitars/profiles.h"
#include "app/utils/json_text.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra::wire_line {
class WireClient;
}

namespace zephra::agents::uitars {

// Where a GUI-agent model is served.
struct UiTarsEndpoint {
    std::string base_url;  // ends in "/v1", no trailing "/"
    std::string api_key;
    std::string served_model;
};
// "ui-tars-A100" and "ui-tars-4090" map to their servers (build settings)
// and served model names; any other name goes to the default server under
// that name.
UiTarsEndpoint uitars_endpoint_for(std::string_view model_name);
// Tests point every GUI-agent model at a fake server (none: the build's).
void set_uitars_base_url_for_tests(std::optional<std::string> base_url);

// Called with (image bytes, media type); returns the URL the image can be
// fetched from.
using ImageUploader = std::function<std::string(const std::string& bytes, const std::string& mime)>;

// Construction fields; every caller names only what it sets. An empty
// base_url is resolved from model_name by uitars_endpoint_for (then the
// api key and served name are taken from there too when left empty).
struct GUIAgentModelOptions {
    std::string base_url;
    std::optional<std::string> api_key;
    std::string model_name;
    std::string family = "ui-tars-1.5";
    double request_timeout = 120.0;
    int max_retries = 2;
    std::optional<int> max_tokens;
    std::optional<double> temperature;
    std::optional<double> top_p;
    ImageUploader image_uploader;
    std::shared_ptr<wire_line::WireClient> wire_line;
};

struct ModelResult {
    std::optional<std::string> prediction;
    std::vector<GuiAction> parsed;
    Json usage;  // null when the server sent none
    std::optional<double> ttft;
    std::optional<double> tpot;
    std::optional<std::string> finish_reason;
    std::optional<std::string> response_id;
    Json thinking_blocks = Json::array();
    Json request_kwargs_snapshot;
};

class GUIAgentModel final {
public:
    // Throws std::invalid_argument for a family without a profile.
    explicit GUIAgentModel(GUIAgentModelOptions options);
    ~GUIAgentModel();
    GUIAgentModel(const GUIAgentModel&) = delete;
    GUIAgentModel& operator=(const GUIAgentModel&) = delete;

    ModelProfile profile;
    const std::string family;
    const std::string model_name;  // as served
    const ImageUploader image_uploader;
    const std::string& base_url() const { return base_url_; }

    // The request messages (system first) for the task, the earlier chat as
    // text and the turns to send. With an uploader, screenshots go as URLs
    // and each turn gets "_uploaded_url" (an existing one is reused).
    Json build_messages(const std::string& instruction, Json& conversations, const std::string& history_text) const;
    // One request; the reply parsed against the image as sent and the
    // screen the operator captured. Transport failures outlasting the
    // retries, error statuses and unreadable replies throw.
    ModelResult invoke(const Json& messages, ImageSize image_size, std::pair<int, int> screen_size,
                       double scale_factor) const;

    // The request body of `messages` (what invoke sends).
    Json request_body(const Json& messages) const;

    // What the client was built with (the API key stays private).
    const std::shared_ptr<wire_line::WireClient>& wire() const { return wire_; }
    double request_timeout() const { return request_timeout_; }
    int max_retries() const { return max_retries_; }

private:
    std::string base_url_;
    std::string api_key_;
    double request_timeout_;
    int max_retries_;
    std::optional<int> max_tokens_;
    std::optional<double> temperature_;
    std::optional<double> top_p_;
    std::shared_ptr<wire_line::WireClient> wire_;
};

}  // namespace zephra::agents::uitars
