#include "app/net/net_toolbox.h"
#include "app/net/net_transport.h"
#include "app/net/private/net_toolbox_p.h"

#include <gtest/gtest.h>

using namespace zephra;

namespace {

HttpReply reply(int status, const std::string& body) {
    HttpReply r;
    r.status = status;
    r.body = body;
    return r;
}

struct Envelope : ::testing::Test {
    void SetUp() override {
        reset_net_hooks();
        net_hooks().tr = [](const std::string& k) {
            return k == "error.rate_limit" ? std::string("QUOTA") : k;
        };
    }
    void TearDown() override { reset_net_hooks(); }
};

}  // namespace

TEST_F(Envelope, UnwrapTruthTable) {
    struct Case {
        const char* body;
        const char* result;  // JSON text of the result, or null when it fails
        const char* error;   // message when it fails
    } cases[] = {
        {R"({"code": 0, "data": [1, 2]})", "[1,2]", nullptr},
        {R"({"code": "0", "data": null})", "null", nullptr},
        {R"({"code": " -0 ", "data": 1})", "1", nullptr},
        {R"({"code": "00", "data": 1})", "1", nullptr},
        {R"({"data": 5})", "5", nullptr},
        {R"({"code": 0})", R"({"code":0})", nullptr},
        {R"({"code": null, "data": 1})", "1", nullptr},
        {R"({"code": false, "data": 1})", "1", nullptr},
        {R"({"code": 0.7, "data": 1})", "1", nullptr},
        {R"([1, "x"])", R"([1,"x"])", nullptr},
        {R"("text")", R"("text")", nullptr},
        {"3", "3", nullptr},
        {R"({"code": 200, "data": {}})", nullptr, "200 error"},
        {R"({"code": 42, "message": "boom"})", nullptr, "42 error"},
        {R"({"code": " 12 "})", nullptr, "12 error"},
        {R"({"code": "abc"})", nullptr, "abc error"},
        {R"({"code": ""})", nullptr, "201 error"},
        {R"({"code": true})", nullptr, "1 error"},
        {R"({"code": 1.5})", nullptr, "1 error"},
        {R"({"code": [0]})", nullptr, "[0] error"},
        // A success reply that is no JSON gets the catalog's text (this
        // test's translator answers with the key).
        {"", nullptr, "error.reply_unreadable"},
        {"<html>hi</html>", nullptr, "error.reply_unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        RequestOptions o;
        if (c.result) {
            SendResult r = _unwrap(reply(201, c.body), o);
            ASSERT_TRUE(std::holds_alternative<Json>(r));
            EXPECT_EQ(std::get<Json>(r).dump(), c.result);
        } else {
            try {
                _unwrap(reply(201, c.body), o);
                ADD_FAILURE() << "no error";
            } catch (const AuthError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
                EXPECT_EQ(e.status, 201);
                bool is_json = !std::string(c.body).empty() && c.body[0] == '{';
                EXPECT_EQ(e.data.has_value(), is_json);
            }
        }
    }
}

TEST_F(Envelope, UnwrapDataFalseAndRawResponse) {
    RequestOptions o;
    o.unwrap_data = false;
    EXPECT_EQ(std::get<std::string>(_unwrap(reply(200, "<p>hi"), o)), "<p>hi");
    EXPECT_EQ(std::get<Json>(_unwrap(reply(200, R"({"code": 9})"), o)), Json({{"code", 9}}));
    RequestOptions raw;
    raw.raw_response = true;
    EXPECT_EQ(std::get<HttpReply>(_unwrap(reply(200, "x"), raw)).body, "x");
}

TEST_F(Envelope, PublicErrorTexts) {
    EXPECT_EQ(public_error_text(), "error");
    EXPECT_EQ(public_error_text(std::nullopt, 502), "502 error");
    EXPECT_EQ(public_error_text(Json("   "), 404), "404 error");
    EXPECT_EQ(public_error_text(Json(0)), "0 error");
    EXPECT_EQ(public_error_text(Json(42), 500), "42 error");
    EXPECT_EQ(_error_message(Json({{"code", 3}}), 429), "QUOTA");
    EXPECT_EQ(_error_message(Json({{"code", 5}}), 500), "5 error");
    EXPECT_EQ(_error_message(Json({{"x", 5}}), 500), "500 error");
    EXPECT_EQ(_error_message(Json("nope"), 0), "error");
    EXPECT_EQ(_status_message(503), "Service unavailable");
    EXPECT_EQ(_status_message(418), "Request error (418)");
}

TEST_F(Envelope, ErrorBodies) {
    std::string html(800, 'h');
    EXPECT_EQ(_parse_error_body(reply(500, html))["detail"].get<std::string>().size(), 500u);
    EXPECT_EQ(_parse_error_body(reply(500, "")), Json({{"detail", ""}}));
    // 500 characters, not bytes.
    std::string wide;
    for (int i = 0; i < 600; ++i) wide += "中";
    EXPECT_EQ(_parse_error_body(reply(500, wide))["detail"].get<std::string>().size(), 1500u);
    // An envelope that cannot be opened is kept as it came.
    net_hooks().decrypt_body = [](const Json&) -> Json { throw EnvelopeFormatError("bad base64"); };
    EXPECT_EQ(_parse_error_body(reply(400, R"({"payload": "%%"})")), Json({{"payload", "%%"}}));
}

TEST(Utf8Decoding, SplitAndInvalidBytes) {
    const std::string text = "aé中😀z";
    // Every split point of the text gives the text back whole.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        net::Utf8Decoder d;
        std::string out = d.feed(text.substr(0, cut));
        out += d.feed(text.substr(cut));
        out += d.finish();
        EXPECT_EQ(out, text) << cut;
    }
    EXPECT_EQ(net::utf8_repair("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(net::utf8_repair("a\xE4\xB8"), "a\xEF\xBF\xBD");
    net::Utf8Decoder d;
    EXPECT_EQ(d.feed("x\xE4"), "x");
    EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
}
