// Whether a compositing manager runs, asked on the application's own X
// connection: another X client takes the manager's selection, as a
// compositor does when it starts, and gives it up again when it ends.
#include <gtest/gtest.h>

#include "app/platform/compositing.h"
#include "support/compositor_stand_in.h"

namespace zephra::platform {
namespace {

TEST(Compositing, FollowsTheManagerSelectionAsItStartsAndStops) {
    ASSERT_FALSE(compositing_active()) << "the test server already runs a compositing manager";
    test::CompositorStandIn manager;
    ASSERT_TRUE(manager.ok());
    EXPECT_TRUE(compositing_active());
    manager.stop();
    EXPECT_FALSE(compositing_active());
    test::CompositorStandIn again;  // a manager started anew
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(compositing_active());
}

}  // namespace
}  // namespace zephra::platform
