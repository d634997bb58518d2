#include "app/net/body_text.h"

#include "app/data/crypto.h"

#include <gtest/gtest.h>

#include <string>

using zephra::Json;

TEST(BodyText, IsTheCompactTextOfEveryBody) {
    const std::string long_b64 = std::string(5000, 'A') + "+/09az==";
    const Json cases[] = {
        Json{{"payload", "YWJj"}},
        Json{{"payload", ""}},
        Json{{"payload", long_b64}},
        Json{{"payload", std::string(4096, 'Q') + "\""}},  // the quote in a second block
        Json{{"payload", std::string(4095, 'Q') + "\\"}},
        Json{{"payload", "new\nline"}},
        Json{{"payload", "tab\there"}},
        Json{{"payload", "\x7f del"}},
        Json{{"payload", "中文"}},
        Json{{"payload", "bad \xff byte"}},
        Json{{"payload", 5}},
        Json{{"payload", nullptr}},
        Json{{"payload", "YWJj"}, {"other", 1}},
        Json{{"encrypted", "YWJj"}},
        Json{{"Payload", "YWJj"}},
        Json::object(),
        Json::array({Json{{"payload", "YWJj"}}}),
        Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "héllo"}}})}, {"n", 1.5}},
    };
    for (const auto& c : cases) {
        const std::string expected = zephra::utils::dump_compact(c);
        EXPECT_EQ(zephra::net::json_body_text(c), expected) << expected.substr(0, 80);
    }
}

TEST(BodyText, SealedEnvelopeTravelsAsItsOneMember) {
    const Json sealed = zephra::encrypt_body(Json{{"messages", std::string(300000, 'x') + "中文"}});
    const std::string text = zephra::net::json_body_text(sealed);
    EXPECT_EQ(text, "{\"payload\":\"" + sealed["payload"].get<std::string>() + "\"}");
    EXPECT_EQ(zephra::decrypt_body(Json::parse(text)), (Json{{"messages", std::string(300000, 'x') + "中文"}}));
}
