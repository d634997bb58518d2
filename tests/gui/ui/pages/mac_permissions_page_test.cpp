// The macOS permission page: its rows and their buttons, going on by hand or
// once everything is granted, and the quit-only state after a screen
// recording grant made while the page was open.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "ui/pages/mac_permissions_page.h"

#include <map>
#include <string>
#include <vector>

namespace zephra::ui {
namespace {

// Answers from a table the test edits; records the buttons' calls.
class PermissionTable : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = permission_services();
        permission_services().status = [this](const std::string& p) { return status_.at(p); };
        permission_services().request = [this](const std::string& p) { calls_.push_back("request " + p); };
        permission_services().open_settings = [this](const std::string& p) { calls_.push_back("settings " + p); };
        permission_services().is_macos = [] { return true; };
    }
    void TearDown() override { permission_services() = saved_; }

    std::map<std::string, std::string> status_ = {
        {"screen_recording", "granted"}, {"accessibility", "denied"}, {"input_monitoring", "granted"}};
    std::vector<std::string> calls_;
    PermissionServices saved_;
};

TEST_F(PermissionTable, RowsFollowTheTableAndOnlyMissingOnesOfferTheirButton) {
    EXPECT_TRUE(MacPermissionsPage::needs_to_show());
    MacPermissionsPage page;
    QSignalSpy proceed(&page, &MacPermissionsPage::proceed);
    ASSERT_EQ(page.rows().size(), PAGE_PERMISSIONS.size());
    for (std::size_t i = 0; i < PAGE_PERMISSIONS.size(); ++i) {
        const _PermissionRow* row = page.rows()[i];
        EXPECT_EQ(row->permission, PAGE_PERMISSIONS[i]);
        EXPECT_EQ(row->action_btn->isEnabled(), status_[row->permission] != "granted") << row->permission;
    }
    // Screen recording asks the system; the others open its settings.
    for (auto* row : page.rows()) {
        row->action_btn->setEnabled(true);
        row->action_btn->click();
    }
    EXPECT_EQ(calls_, (std::vector<std::string>{"request screen_recording", "settings accessibility",
                                                "settings input_monitoring"}));
    QTest::qWait(50);
    EXPECT_EQ(proceed.count(), 0);
    page.later_btn->click();
    EXPECT_EQ(proceed.count(), 1);
    EXPECT_FALSE(page.restart_required());
}

TEST_F(PermissionTable, AGrantFoundOnARecheckLeadsOn) {
    MacPermissionsPage page;
    QSignalSpy proceed(&page, &MacPermissionsPage::proceed);
    status_["accessibility"] = "granted";
    EXPECT_FALSE(MacPermissionsPage::needs_to_show());
    page.recheck_btn->click();
    QTRY_COMPARE(proceed.count(), 1);
    for (auto* row : page.rows()) EXPECT_FALSE(row->action_btn->isEnabled()) << row->permission;
    EXPECT_FALSE(page.restart_required());
}

TEST_F(PermissionTable, ScreenRecordingGrantedWhileOpenOffersOnlyToQuit) {
    status_["screen_recording"] = "denied";
    MacPermissionsPage page;
    page.show();
    QSignalSpy proceed(&page, &MacPermissionsPage::proceed);
    ASSERT_TRUE(page.recheck_btn->isVisible());
    ASSERT_FALSE(page.quit_btn->isVisible());
    status_["screen_recording"] = "granted";
    status_["accessibility"] = "granted";
    page.refresh_all();
    EXPECT_TRUE(page.restart_required());
    EXPECT_TRUE(page.quit_btn->isVisible());
    EXPECT_FALSE(page.recheck_btn->isVisible());
    EXPECT_FALSE(page.later_btn->isVisible());
    for (auto* row : page.rows()) EXPECT_FALSE(row->isVisible()) << row->permission;
    QTest::qWait(50);
    EXPECT_EQ(proceed.count(), 0);
}

}  // namespace
}  // namespace zephra::ui
