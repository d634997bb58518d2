// Password sign-in and registration against a fake back end.

#include "net/account/idp_fixture.h"

namespace zephra::auth {
namespace {

using test::Reply;

struct AuthPassword : ::testing::Test {
    test::AuthEnv env;
    test::FakeBackend backend;
    void SetUp() override {
        backend.start();
        reset_net_hooks();
        net_hooks().api_base = [this] { return backend.url(); };
        net_hooks().sleep = [](int) {};
    }
    void TearDown() override { reset_net_hooks(); }
};

TEST_F(AuthPassword, SignInSavesTokenlessSession) {
    backend.on("POST", "/auth/login", {Reply::json(200, {{"user_id", 7}, {"username", "Neo"}})});
    EXPECT_EQ(login("  neo ", "pw"), AuthResult(true, "7"));
    const auto reqs = backend.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].json(), Json({{"username", "neo"}, {"password", "pw"}}));
    EXPECT_EQ(reqs[0].header("authorization"), "");
    EXPECT_EQ(Json::parse(test::read_file(paths::SESSION_FILE())), Json({{"username", "Neo"}, {"user_id", "7"}}));
    EXPECT_EQ(env.stored_tokens(), Json({{"access_token", ""}}));
    EXPECT_EQ(paths::current_user_id(), "7");
    // Without a token the next start does not restore it.
    reset_for_tests();
    paths::clear_current_user();
    EXPECT_FALSE(load_session());
}

TEST_F(AuthPassword, RepliesAndMessages) {
    struct Case {
        std::string action;
        std::string user, password;
        Reply reply;
        AuthResult want;
    };
    const std::vector<Case> cases = {
        {"login", " ", "pw", Reply::with_status(500), {false, "Please enter a username."}},
        {"register", "neo", "", Reply::with_status(500), {false, "Please enter a password."}},
        {"login", "neo", "pw", Reply::json(401, {{"detail", "X"}}), {false, "Incorrect username or password."}},
        {"register", "neo", "pw", Reply::json(401, {{"detail", "X"}}), {false, "Registration failed (X)."}},
        {"register", "neo", "pw", Reply::json(409, {{"detail", "dup"}}), {false, "That username is already taken."}},
        {"login", "neo", "pw", Reply::with_status(503, "busy"), {false, "Login failed (503)."}},
        {"login", "neo", "pw", Reply::json(200, {{"username", "neo"}}), {false, "Unexpected response from the server."}},
        {"register", "neo", "pw", Reply::with_status(200, "ok"), {false, "Unexpected response from the server."}},
        {"register", "neo", "pw", Reply::json(200, {{"user_id", "u2"}}), {true, "u2"}},
    };
    for (const auto& c : cases) {
        backend.on("POST", "/auth/" + c.action, {c.reply});
        const AuthResult got = c.action == "login" ? login(c.user, c.password) : register_(c.user, c.password);
        EXPECT_EQ(got, c.want) << c.action << " " << c.reply.status;
    }
    EXPECT_EQ(paths::current_username(), "neo");  // the entered name when the reply has none
}

}  // namespace
}  // namespace zephra::auth
