#pragma once

// A loopback LLM gateway for tests of the gateway client and the provider:
// a FakeBackend, request-engine hooks with a fixed token, bodies sent in
// the clear (so a test reads the exact request), a sleeper that records
// instead of waiting, and an endpoint map file that the test owns (absent
// unless written), so a map in the source tree never leaks into a test.
//
//   struct MyTest : GatewayFixture {};
//   TEST_F(MyTest, X) {
//       fake.on("POST", "/api/v1/chat/stream", {Reply::stream({sse("text_delta", "Hi")})});
//       fake.start();
//       backend::ModelLink link(fake.url());
//       ...
//   }

#include "app/i18n/i18n.h"
#include "app/backend/endpoint_map.h"
#include "app/backend/model_link.h"
#include "app/net/net_toolbox.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zephra::test {

// One server-sent event line pair: "data: {"type": ..., "data": ...}\n\n".
inline std::string sse(const std::string& type, const nlohmann::ordered_json& data) {
    nlohmann::ordered_json ev;
    ev["type"] = type;
    ev["data"] = data;
    return "data: " + ev.dump() + "\n\n";
}

// The blocks of a gateway reply's "content_list": text, and a tool call.
inline nlohmann::ordered_json text_block(const std::string& text) {
    return nlohmann::ordered_json{{"type", "text"}, {"text", text}};
}
inline nlohmann::ordered_json tool_block(const std::string& id, const std::string& name,
                                         nlohmann::ordered_json input) {
    return nlohmann::ordered_json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// The closing "final" event's data: the reply's blocks and the token usage.
inline nlohmann::ordered_json final_event(nlohmann::ordered_json content_list, int input_tokens, int output_tokens) {
    return nlohmann::ordered_json{{"content_list", std::move(content_list)},
                                  {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}};
}

inline std::vector<std::string> stdout_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct GatewayFixture : ::testing::Test {
    FakeBackend fake;
    LogCapture logs;
    TempDir map_dir{"endpoint_map"};
    std::vector<int> sleeps;
    std::string language = "en";

    static constexpr const char* kStreamPath = "/api/v1/chat/stream";
    static constexpr const char* kSimplePath = "/api/v1/chat/simple";

    void SetUp() override {
        reset_net_hooks();
        auto& h = net_hooks();
        h.access_token = [] { return std::string("tok-1"); };
        h.refresh_token = [] { return std::string(); };
        h.encrypt_body = [](const Json& v) { return v; };
        h.decrypt_body = [](const Json& v) { return v; };
        h.tr = [this](const std::string& key) -> std::string {
            if (key != "error.rate_limit") return zephra::tr(key);
            if (language == "zh") return "使用已达到额度上限。如需继续使用，请联系客服。";
            return "You have reached your usage quota. To continue using Zephra, please contact customer support.";
        };
        h.sleep = [this](int s) { sleeps.push_back(s); };
        backend::endpoint_map::set_config_path_for_tests(map_file());
        backend::ModelLink::reset_instance_for_tests();
    }
    void TearDown() override {
        backend::ModelLink::reset_instance_for_tests();
        backend::endpoint_map::set_config_path_for_tests(std::nullopt);
        reset_net_hooks();
    }

    std::filesystem::path map_file() const { return map_dir / "endpoint_map.json"; }

    // The body of the n-th request, parsed (key order kept).
    Json body(size_t n = 0) const { return Json::parse(fake.requests().at(n).body); }
};

}  // namespace zephra::test
