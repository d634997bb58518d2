// The request engine's token hooks are handed down by the account at
// start-up; resetting the hooks goes back to what was handed down.
#include "app/net/net_toolbox.h"

#include <gtest/gtest.h>

#include <string>

namespace zephra {
namespace {

TEST(TokenHooks, InstalledHooksAreTheDefaultsThatResetRestores) {
    set_default_token_hooks([] { return std::string("installed-token"); },
                            [] { return std::string("refreshed-token"); });
    EXPECT_EQ(net_hooks().access_token(), "installed-token");
    net_hooks().access_token = [] { return std::string("test-token"); };
    net_hooks().refresh_token = [] { return std::string(); };
    reset_net_hooks();
    EXPECT_EQ(net_hooks().access_token(), "installed-token");
    EXPECT_EQ(net_hooks().refresh_token(), "refreshed-token");
}

TEST(TokenHooks, WithoutInstalledHooksNoTokenIsSent) {
    set_default_token_hooks(nullptr, nullptr);
    ASSERT_TRUE(net_hooks().access_token);
    ASSERT_TRUE(net_hooks().refresh_token);
    EXPECT_EQ(net_hooks().access_token(), "");
    EXPECT_EQ(net_hooks().refresh_token(), "");
}

}  // namespace
}  // namespace zephra
