// Token claims and the identity rules.

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "unit/account/auth_test_util.h"

namespace zephra::auth {
namespace {

using test::make_jwt;

TEST(AuthIdentity, JwtShapeAndClaims) {
    EXPECT_FALSE(_looks_like_jwt(""));
    EXPECT_FALSE(_looks_like_jwt("opaque"));
    EXPECT_FALSE(_looks_like_jwt("a.b"));
    EXPECT_TRUE(_looks_like_jwt("a.b.c"));
    EXPECT_EQ(_jwt_claims(make_jwt({{"sub", "S"}})), Json({{"sub", "S"}}));
    // Anything but a JSON object in the payload gives no claims.
    for (const std::string& t : {std::string("a.!!!.c"), "a." + test::b64url("[1]") + ".c",
                                "a." + test::b64url("not json") + ".c", std::string("a..c")})
        EXPECT_EQ(_jwt_claims(t), Json::object()) << t;
}

TEST(AuthIdentity, IdentityFromClaimsTable) {
    struct Case {
        Json claims;
        Identity want;
    };
    const std::vector<Case> cases = {
        {Json::object(), {"", ""}},
        {{{"sub", "S"}, {"user", {{"primaryEmail", "E"}}}}, {"E", "S"}},
        {{{"sub", "S"}}, {"S", "S"}},
        {{{"user", {{"id", 42}, {"username", " nick "}}}}, {"nick", "42"}},
        {{{"sub", " S "}, {"user", {{"name", "N"}}}, {"email", "top@x"}}, {"N", "S"}},
        {{{"sub", "S"}, {"preferred_username", ""}, {"email", "top@x"}}, {"top@x", "S"}},
        // Within a group the first present, non-empty member wins before trimming.
        {{{"sub", "S"}, {"user", {{"preferred_username", "  "}, {"username", "u"}}}}, {"S", "S"}},
        {{{"sub", "S"}, {"user", "not an object"}, {"preferred_username", "P"}}, {"P", "S"}},
    };
    for (const auto& c : cases) EXPECT_EQ(_identity_from_jwt(c.claims), c.want) << c.claims.dump();
}

TEST(AuthIdentity, ResolveMergesSources) {
    const std::string tok = make_jwt({{"sub", "S"}, {"preferred_username", "jwtname"}});
    EXPECT_EQ(_resolve_identity(tok, Json{{"sub", "U"}, {"email", "e@x"}}, "saved", "sid"), Identity("e@x", "U"));
    EXPECT_EQ(_resolve_identity(tok, std::nullopt, "saved", "sid"), Identity("jwtname", "S"));
    // Placeholders from the saved session are never taken.
    EXPECT_EQ(_resolve_identity("opaque", std::nullopt, "user", "local"), Identity("user", "user"));
    EXPECT_EQ(_resolve_identity("opaque", std::nullopt, "bob", "local"), Identity("bob", "bob"));
    EXPECT_EQ(_resolve_identity("opaque", std::nullopt, "", "id7"), Identity("id7", "id7"));
}

TEST(AuthIdentity, BackendRecordIsPreferredAndFailureFallsBack) {
    test::AuthEnv env;
    test::LogCapture logs;
    const std::string tok = make_jwt({{"sub", "S"}, {"user", {{"primaryEmail", "E"}}}});
    env.backend = [] { return BackendUser{" B ", "", "mail@b"}; };
    EXPECT_EQ(_canonical_identity(tok), Identity("mail@b", "B"));
    const auto lines = logs.texts("app.auth");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[auth] using backend user_id 'B' (JWT sub was 'S')"), lines.end());

    env.backend = []() -> BackendUser { throw std::runtime_error("401 error"); };
    EXPECT_EQ(_canonical_identity(tok), Identity("E", "S"));
}

TEST(AuthIdentity, ExpiryWithMargins) {
    test::AuthEnv env;
    const long long now = env.now;
    struct Case {
        Json exp;
        long long margin;
        bool expired;
    };
    const std::vector<Case> cases = {
        {now + 299, 300, true},  {now + 301, 300, false}, {now, 0, true},
        {now + 1, 0, false},     {now + 1, -5, false},    {Json(std::to_string(now - 1)), 0, true},
        {Json(now + 0.9), 0, true},  // fraction cut off
        {Json("soon"), 0, false},   {Json(nullptr), 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_is_expired(make_jwt({{"exp", c.exp}}), c.margin), c.expired) << c.exp.dump() << " " << c.margin;
    EXPECT_FALSE(_is_expired(make_jwt({{"sub", "no exp"}}), 300));
}

}  // namespace
}  // namespace zephra::auth
