// The data root is its user's alone: after a browser sign-in, a chat turn
// in the window (in developer mode, so the logs are written too) and a
// saved recording, every folder under it is 0700 and every file 0600,
// under the usual umask of 022; a data root an earlier version left 0755
// is closed at start.

#include <gtest/gtest.h>

#include <httplib.h>

#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/account/auth.h"
#include "app/agents/logger.h"
#include "app/data/paths.h"
#include "app/data/user_options.h"
#include "app/screen_record/recording_files.h"
#include "net/account/idp_fixture.h"
#include "support/developer_mode.h"
#include "support/event_wait.h"
#include "support/program_window.h"
#include "ui/chat/chat_widget.h"
#include "ui/chat/chat_widget_input.h"

namespace zephra::ui {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::sse;
using zephra::test::wait_until;

// Every entry of `root` (itself included) whose mode is not the private
// one: "path mode".
std::vector<std::string> open_entries(const fs::path& root, int* files, int* folders) {
    std::vector<std::string> out;
    auto check = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        const unsigned mode = st.st_mode & 07777;
        char text[8];
        std::snprintf(text, sizeof text, "%04o", mode);
        if (S_ISDIR(st.st_mode)) {
            ++*folders;
            if (mode != 0700) out.push_back(p.string() + " " + text);
        } else if (S_ISREG(st.st_mode)) {
            ++*files;
            if (mode != 0600) out.push_back(p.string() + " " + text);
        }
    };
    check(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
    return out;
}

struct DataModes : test::ProgramWindow {
    test::FakeBackend idp;
    mode_t old_umask = ::umask(022);
    std::vector<std::thread> browsers;

    void SetUp() override {
        ProgramWindow::SetUp();
        test::use_test_developer_secret();
        agents::logger::reset_for_tests();
        agents::logger::set_enable_switch_for_tests(true);
        // The platform's own credential store, as the program has it.
        auth::set_credential_store_for_tests(nullptr);
        auth::auth_hooks().backend_user = []() -> auth::BackendUser { throw std::runtime_error("no back end here"); };
        idp.start();
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        const std::string access = test::make_jwt({{"sub", "sub-1"}, {"exp", now + 3600}});
        idp.on("GET", "/oidc/.well-known/openid-configuration",
               {Reply::json(200, {{"issuer", idp.url() + "/oidc"},
                                  {"authorization_endpoint", idp.url() + "/oidc/auth"},
                                  {"token_endpoint", idp.url() + "/oidc/token"},
                                  {"userinfo_endpoint", idp.url() + "/oidc/me"}})});
        idp.on("POST", "/oidc/token",
               {Reply::json(200, {{"access_token", access}, {"refresh_token", "rt-1"}, {"expires_in", 3600}})});
        idp.on("GET", "/oidc/me", {Reply::json(200, {{"sub", "sub-1"}, {"preferred_username", "ann"}})});
        auth::ProviderSettings settings;
        settings.issuer = idp.url();
        settings.client_id = "cid";
        settings.scopes = "openid profile email offline_access";
        settings.resource = "https://api.test/api";
        settings.redirect_port = test::free_loopback_port();
        auth::set_provider_settings_for_tests(settings);
        // The browser: visits the start link, then comes back with the code.
        auth::auth_hooks().open_browser = [this, port = settings.redirect_port](const std::string& link) {
            browsers.emplace_back([link, port] {
                httplib::Client c("127.0.0.1", port);
                const QUrl start(QString::fromStdString(link));
                auto r = c.Get((start.path() + "?" + start.query(QUrl::FullyEncoded)).toStdString());
                if (!r) return;
                const std::string cookie = r->get_header_value("Set-Cookie").substr(0, r->get_header_value("Set-Cookie").find(';'));
                const std::string state = QUrlQuery(QUrl(QString::fromStdString(r->get_header_value("Location"))))
                                              .queryItemValue("state")
                                              .toStdString();
                c.Get("/callback?code=c0de&state=" + state, {{"Cookie", cookie}});
            });
            return true;
        };
    }
    void TearDown() override {
        for (auto& t : browsers) t.join();
        ProgramWindow::TearDown();
        auth::set_provider_settings_for_tests(std::nullopt);
        auth::reset_auth_hooks();
        agents::logger::reset_for_tests();
        ::umask(old_umask);
    }
};

TEST_F(DataModes, EveryFolderAndFileOfTheDataRootIsTheUsersAlone) {
    // settings.json, as the settings dialog writes it.
    ASSERT_TRUE(user_options::set_value("developer_code", test::kDeveloperSecret).ok);
    ASSERT_EQ(auth::login_with_browser(), auth::AuthResult(true, "sub-1"));

    // A turn in the window: the conversation file, the turn's timing log.
    fake.start();
    test::write_file(map_file(), "{\"llm\": \"test\", \"test_backend_url\": \"" + fake.url() + "\"}");
    fake.on("POST", kStreamPath,
            {Reply::stream({sse("text_delta", "Hello"),
                            sse("final", Json{{"content_list", Json::array({Json{{"type", "text"}, {"text", "Hello"}}})},
                                              {"usage", Json{{"input_tokens", 1}, {"output_tokens", 1}}}})})});
    window = open_main_window(auth::SessionRestore{}, QIcon(), false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(wait_until([&] { return window->chat() && window->chat()->current_conversation() != nullptr; }));
    QWidget* edit = window->chat()->input()->line_edit;
    edit->setFocus();
    QTest::keyClicks(edit, "hello");
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] {
        return !window->chat()->state(window->chat()->current_id()).is_sending &&
               fs::exists(paths::conversations_file());
    }));
    agents::logger::log("turn_done", {{"conv", "c1"}});  // the agent debug log

    // A recording: frames, actions and meta, then its back-end id.
    auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
    const std::string rec = screen_record::save_recording({{1, jpeg, 0.0, {0.5, 0.5}}, {2, jpeg, 0.5, {0.6, 0.4}}},
                                                          Json::array({Json{{"type", "click"}}}), 1.0, 2, "r1");
    screen_record::set_recording_vid(rec, "v-1");

    const fs::path root = paths::ROOT();
    for (const fs::path& expected :
         {paths::SESSION_FILE(), paths::SETTINGS_FILE(), root / "agent.log", paths::conversations_file(),
          paths::user_data_dir() / "logs", fs::path(rec) / "original" / "frames" / "frame_0001.jpg",
          fs::path(rec) / "original" / "meta.json"})
        EXPECT_TRUE(fs::exists(expected)) << expected;
    int files = 0, folders = 0;
    const std::vector<std::string> open = open_entries(root, &files, &folders);
    EXPECT_TRUE(open.empty()) << testing::PrintToString(open);
    EXPECT_GE(files, 8);
    EXPECT_GE(folders, 7);
}

// A data root an earlier version made 0755 is closed at start, so the
// files it left there (0644) cannot be reached by another user either.
TEST_F(DataModes, AnOpenDataRootIsClosedAtStart) {
    const fs::path root = paths::ROOT();
    fs::create_directories(root);  // as an earlier version made it: 0755
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    test::write_file(root / "settings.json", "{}");
    fs::permissions(root / "settings.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
    paths::reload_for_tests();  // what the program does first at start
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace zephra::ui
