#include "app/agents/model_ids.h"

#include <algorithm>
#include <cstdlib>

#include <QString>

#include "app/data/user_options.h"
#include "app/utils/text.h"

namespace zephra::agents {

namespace {

std::string lower(const std::string& s) {
    return QString::fromStdString(s).toLower().toStdString();
}

// The environment value, trimmed; "" when unset.
std::string env_trimmed(const char* name) {
    const char* v = std::getenv(name);
    return v ? utils::trim(v) : std::string();
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool is_provider_only_model(std::string_view) { return false; }

std::vector<ModelChoice> job_runner_model_choices_for_ui(bool /*developer_mode*/) {
    std::vector<ModelChoice> out;
    for (const auto& [id, label] : JOB_RUNNER_MODEL_CHOICES) out.emplace_back(id, label);
    return out;
}

bool inline_images_enabled() {
    const char* v = std::getenv("OVIK_INLINE_IMAGES");
    if (!v) return INLINE_IMAGES_NO_UPLOAD;
    const std::string s = lower(utils::trim(v));
    return s == "1" || s == "true" || s == "yes" || s == "on";
}

std::string get_configured_task_model() { return user_options::get_job_runner_model(); }

std::string configured_screen_probe_backend(bool grounding, bool judging) {
    static constexpr const char* kGrounding = "SCREEN_PROBE_GROUNDING_MODEL";
    static constexpr const char* kJudge = "SCREEN_PROBE_JUDGE_MODEL";
    static constexpr const char* kAny = "SCREEN_PROBE_MODEL";

    std::vector<const char*> keys;
    if (grounding)
        keys = {kGrounding, kAny};
    else if (judging)
        keys = {kJudge, kAny};
    else
        keys = {kGrounding, kJudge, kAny};
    for (const char* key : keys) {
        const std::string v = env_trimmed(key);
        if (!v.empty()) return lower(v);
    }
    for (const char* key : {kGrounding, kJudge, kAny})
        if (!env_trimmed(key).empty()) return "uitars";

    const std::string model = get_configured_task_model();
    if (std::find(UITARS_GUI_AGENT_MODELS.begin(), UITARS_GUI_AGENT_MODELS.end(), model) !=
        UITARS_GUI_AGENT_MODELS.end())
        return model;
    if (is_backend_default_model(model)) return "claude";
    if (starts_with(model, "claude")) return model;
    for (std::string_view p : {"gpt", "o1-", "o3-", "o4-", "chatgpt"})
        if (starts_with(model, p)) return "openai";
    return "claude";
}

}  // namespace zephra::agents
