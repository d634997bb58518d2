// The engine with its real neighbours: the body cipher (checked by an
// independent Python AES-GCM implementation) and the string catalog.
#include "app/data/crypto.h"
#include "app/i18n/i18n.h"
#include "app/net/net_toolbox.h"
#include "support/fake_backend.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace zephra;
using namespace zephra::test;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct RealPeers : ::testing::Test {
    FakeBackend fake;
    void SetUp() override {
        reset_net_hooks();
        net_hooks().access_token = [] { return std::string("tok"); };
        net_hooks().sleep = [](int) {};
    }
    void TearDown() override { reset_net_hooks(); }
    RequestOptions opts() {
        RequestOptions o;
        o.base_url = fake.url();
        return o;
    }
};

}  // namespace

TEST_F(RealPeers, EncryptedBodyOpensWithPythonToTheExactJson) {
    fake.on("POST", "/api/v1/memory/read", {Reply::envelope(nullptr)});
    fake.start();
    Json body;
    body["platform"] = "网页";
    body["topic"] = "login \"x\"";
    body["n"] = 1.5;
    net_toolbox().post("/api/v1/memory/read", body, opts());
    Json sent = fake.requests().at(0).json();
    ASSERT_EQ(sent.size(), 1u);
    const std::string payload = sent["payload"].get<std::string>();

    TempDir dir("py");
    write_file(dir / "open.py",
               "import base64, sys\n"
               "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
               "raw = base64.b64decode(sys.argv[2], validate=True)\n"
               "plain = AESGCM(bytes.fromhex(sys.argv[1])).decrypt(raw[:12], raw[12:], None)\n"
               "sys.stdout.buffer.write(plain)\n");
    const std::string plain =
        run("python3 " + (dir / "open.py").string() + " " + body_key_hex() + " '" + payload + "'");
    EXPECT_EQ(plain, "{\"platform\":\"网页\",\"topic\":\"login \\\"x\\\"\",\"n\":1.5}");
}

TEST_F(RealPeers, EncryptedRepliesAreOpenedAndTamperedOnesFail) {
    Json sealed = encrypt_body(Json{{"code", 0}, {"data", {{"id", "u1"}}}});
    std::string p = sealed["payload"].get<std::string>();
    Json tampered = sealed;
    p[20] = p[20] == 'A' ? 'B' : 'A';
    tampered["payload"] = p;
    fake.on("GET", "/ok", {Reply::json(200, sealed)});
    fake.on("GET", "/bad", {Reply::json(200, tampered)});
    fake.start();
    EXPECT_EQ(net_toolbox().get("/ok", opts()), Json({{"id", "u1"}}));
    try {
        net_toolbox().get("/bad", opts());
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(std::string(e.what()), "The server's reply could not be read. Please try again.");
        EXPECT_EQ(e.status, 200);
    }
}

TEST_F(RealPeers, EnvelopesThatCannotBeOpenedAreFailedExchanges) {
    // Too short for nonce and tag, not base64, and the raw-body form.
    fake.on("GET", "/short", {Reply::json(200, {{"payload", "AAAA"}})});
    fake.on("GET", "/junk", {Reply::json(200, {{"payload", "*not base64*"}})});
    fake.on("GET", "/raw", {Reply::json(200, {{"encrypted", "AAAA"}})});
    fake.start();
    for (const char* path : {"/short", "/junk", "/raw"}) {
        RequestOptions o = opts();
        if (std::string(path) == "/raw") o.unwrap_data = false;
        try {
            net_toolbox().get(path, o);
            ADD_FAILURE() << path << ": no error";
        } catch (const AuthError& e) {
            EXPECT_EQ(e.status, 200) << path;
            EXPECT_TRUE(cause_of(e)) << path;
        } catch (const std::exception& e) {
            ADD_FAILURE() << path << ": " << e.what();
        }
    }
}

// A failed call tells the user what happened in their language; the cause
// stays in the log.
TEST_F(RealPeers, FailureTextsFollowTheLanguage) {
    fake.on("GET", "/bad", {Reply::json(200, {{"payload", "garbled"}})});
    fake.start();
    struct Case {
        const char* lang;
        const char* unreadable;
        const char* unreachable;
    } cases[] = {
        {"en", "The server's reply could not be read. Please try again.",
         "Could not reach the server. Check your connection and try again."},
        {"zh", "无法读取服务器的回复，请重试。", "无法连接到服务器，请检查网络后重试。"},
    };
    for (const auto& c : cases) {
        set_language(c.lang);
        try {
            net_toolbox().get("/bad", opts());
            ADD_FAILURE() << "no error";
        } catch (const AuthError& e) {
            EXPECT_EQ(std::string(e.what()), c.unreadable);
        }
        RequestOptions down = opts();
        down.base_url = "http://127.0.0.1:9";
        down.no_retry = true;
        try {
            net_toolbox().get("/x", down);
            ADD_FAILURE() << "no error";
        } catch (const AuthError& e) {
            EXPECT_EQ(std::string(e.what()), c.unreachable);
            EXPECT_EQ(e.status, 0);
        }
    }
    set_language("en");
}

TEST_F(RealPeers, RateLimitCopyFollowsTheLanguage) {
    fake.on("GET", "/r", {Reply::with_status(429)});
    fake.start();
    const std::pair<const char*, const char*> cases[] = {
        {"en", "You have reached your usage quota. To continue using Zephra, please contact customer support."},
        {"zh", "使用已达到额度上限。如需继续使用，请联系客服。"},
    };
    for (const auto& [lang, text] : cases) {
        set_language(lang);
        try {
            net_toolbox().get("/r", opts());
            FAIL();
        } catch (const AuthError& e) {
            EXPECT_EQ(std::string(e.what()), text);
            EXPECT_EQ(e.status, 429);
            EXPECT_TRUE(is_rate_limit_user_message(e.what()));
        }
    }
    EXPECT_FALSE(is_rate_limit_user_message(cases[0].second));
    set_language("en");
}
