// The sign-in page: one login at a time on its own thread, the busy look,
// errors, the copy-link button, and a build without deployment settings.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/account/auth.h"
#include "ui/pages/login_page.h"

#include <atomic>
#include <thread>

namespace zephra::ui {
namespace {

TEST(LoginPage, PressingTwiceStartsOneLoginAndFailureShowsItsMessage) {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    browser_login_call() = [&] {
        ++calls;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::pair<bool, std::string>{false, "Sign-in was cancelled."};
    };
    LoginPage page;
    page.show();
    ASSERT_TRUE(page.login_btn->isEnabled());
    QTest::mouseClick(page.login_btn, Qt::LeftButton);
    EXPECT_TRUE(page.busy());
    EXPECT_FALSE(page.login_btn->isEnabled());
    EXPECT_EQ(page.login_btn->text(), "Working…");
    EXPECT_TRUE(page.copy_btn->isVisible());
    page.login_btn->click();  // disabled, and the worker is alive anyway
    QTRY_COMPARE(calls.load(), 1);
    release = true;
    QTRY_VERIFY(!page.busy());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(page.error_lbl->text(), "Sign-in was cancelled.");
    EXPECT_TRUE(page.error_lbl->isVisible());
}

TEST(LoginPage, SuccessEmitsLoggedIn) {
    browser_login_call() = [] { return std::pair<bool, std::string>{true, "alice"}; };
    LoginPage page;
    QSignalSpy spy(&page, &LoginPage::logged_in);
    page.login_btn->click();
    QTRY_COMPARE(spy.count(), 1);
}

TEST(LoginPage, CopyLinkBeforeTheLinkExistsSaysSo) {
    LoginPage page;
    page.show();
    page.copy_btn->show();
    page.copy_btn->click();
    EXPECT_EQ(page.error_lbl->text(), "Preparing the sign-in link… try again in a moment.");
}

TEST(LoginPage, ABuildWithoutProviderSettingsNamesThemAndCannotStart) {
    EXPECT_TRUE(missing_sign_in_settings().empty());
    auth::ProviderSettings none;
    auth::set_provider_settings_for_tests(none);
    LoginPage page;
    EXPECT_FALSE(page.login_btn->isEnabled());
    EXPECT_EQ(page.error_lbl->text().toStdString(),
              "Sign-in is not configured on this build. (ZEPHRA_LOGTO_ISSUER_BASE, ZEPHRA_LOGTO_CLIENT_ID)");
    auth::set_provider_settings_for_tests(std::nullopt);
}

}  // namespace
}  // namespace zephra::ui
