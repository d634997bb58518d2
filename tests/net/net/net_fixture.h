#pragma once

#include "app/i18n/i18n.h"
#include "app/net/net_toolbox.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephra::test {

// Hooks that stand in for the account layer, the body cipher and the string
// catalog, and a sleeper that records instead of waiting.
struct NetFixture : ::testing::Test {
    FakeBackend fake;
    LogCapture logs;
    std::vector<int> sleeps;
    std::string token = "tok-1";
    std::vector<std::string> refresh_answers;  // consumed in order; "" when exhausted
    int refreshes = 0;
    std::string language = "en";

    void SetUp() override {
        reset_net_hooks();
        auto& h = net_hooks();
        h.access_token = [this] { return token; };
        h.refresh_token = [this] {
            ++refreshes;
            if (refresh_answers.empty()) return std::string();
            std::string t = refresh_answers.front();
            refresh_answers.erase(refresh_answers.begin());
            token = t;
            return t;
        };
        // A reversible stand-in envelope: {"payload": "<the JSON text>"}.
        h.encrypt_body = [](const Json& v) { return Json{{"payload", "enc:" + v.dump()}}; };
        h.decrypt_body = [](const Json& v) -> Json {
            if (!v.is_object() || !v.contains("payload")) return v;
            std::string p = v["payload"].get<std::string>();
            if (p.rfind("enc:", 0) != 0) throw EnvelopeIntegrityError("InvalidTag");
            return Json::parse(p.substr(4));
        };
        h.tr = [this](const std::string& key) -> std::string {
            if (key != "error.rate_limit") return zephra::tr(key);
            if (language == "zh") return "使用已达到额度上限。如需继续使用，请联系客服。";
            return "You have reached your usage quota. To continue using Zephra, please contact customer support.";
        };
        h.sleep = [this](int s) { sleeps.push_back(s); };
    }
    void TearDown() override { reset_net_hooks(); }

    RequestOptions opts() {
        RequestOptions o;
        o.base_url = fake.url();
        return o;
    }
    std::vector<std::string> net_lines() const { return logs.texts("app.net_toolbox"); }
};

}  // namespace zephra::test
