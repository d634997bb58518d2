#pragma once

// The main window as the program opens it, for desktop tests: the test's
// application object is prepared by the program's own start-up function
// (its names and the shared look), and the window is opened through the
// same function the program calls, signed in as "tester" against a loopback
// back end and gateway. Widget tests only (it needs the widgets library).
//
//   struct MyTest : test::ProgramWindow {};
//   TEST_F(MyTest, X) {
//       open_signed_in({"Trip plans", "Budget"});
//       window->sidebar()->...;
//   }
//
// open_window_restoring() starts from a saved session instead.

#include "app/account/auth.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "support/event_wait.h"
#include "support/gateway_fixture.h"
#include "ui/app_entry.h"
#include "ui/chat/chat_widget.h"
#include "ui/main_window.h"
#include "ui/sidebar/sidebar.h"
#include "ui/ui_services.h"

#include <QApplication>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace zephra::test {

struct ProgramWindow : GatewayFixture {
    std::unique_ptr<ui::MainWindow> window;
    std::vector<int> exits;  // codes the window ended the process with

    void SetUp() override {
        GatewayFixture::SetUp();
        paths::reload_for_tests();
        auth::reset_auth_hooks();
        auth::auth_hooks().stop_mcp_server = [] {};
        auth::auth_hooks().start_mcp_server = [] {};
        net_hooks().api_base = [this] { return fake.url(); };
        fake.on("POST", "/api/v1/memory/list", {Reply::envelope({{"entries", Json::array()}})});
        ui::account_profile_source() = [] { return ui::AccountProfile{"tester", "", "u-1"}; };
        ui::process_exit() = [this](int code) { exits.push_back(code); };
        ui::prepare_application(*qApp);
    }
    void TearDown() override {
        if (window && window->chat()) {
            window->chat()->shutdown_workers();
            EXPECT_TRUE(wait_until([&] { return window->chat()->orphaned_worker_count() == 0; }, 15000));
        }
        window.reset();
        GatewayFixture::TearDown();
    }

    // Signs "tester" in with these stored conversations (the first is the
    // newest), opens the window as the program does and waits until it is
    // on screen with its chat view. Register the fake's replies first.
    void open_signed_in(const std::vector<std::string>& titles = {}) {
        open_window_signed_in(titles);
        ASSERT_TRUE(wait_until([&] { return window->chat() && window->chat()->current_conversation() != nullptr; }));
    }

    // The same up to the window on screen, whatever page it shows (on macOS
    // the permission page may come before the chat view).
    void open_window_signed_in(const std::vector<std::string>& titles = {}) {
        fake.start();
        write_file(map_file(), "{\"llm\": \"test\", \"test_backend_url\": \"" + fake.url() + "\"}");
        paths::set_current_user("tester", std::string("u-1"));
        {
            ConversationStore seed;
            for (const std::string& title : titles) {
                auto c = std::make_shared<Conversation>(std::nullopt, title);
                c->messages = Json::array({Json{{"role", "user"}, {"content", "About " + title}},
                                           Json{{"role", "assistant"}, {"content", "Notes on " + title + "."}}});
                seed.conversations.push_back(c);
            }
            seed.save();
        }
        window = ui::open_main_window(auth::SessionRestore{}, QIcon(), false);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // The start of a program that finds the sign-in of an earlier run: the
    // program's own restore, its local half before the window and the
    // refresh and account lookup beside it. Save that session (and seed its
    // conversations) and register the fake's replies first; waits until the
    // window is on screen.
    void open_window_restoring() {
        fake.start();
        write_file(map_file(), "{\"llm\": \"test\", \"test_backend_url\": \"" + fake.url() + "\"}");
        auth::SessionRestore restore = auth::begin_session_restore();
        auth::activate_saved_session(restore);
        window = ui::open_main_window(std::move(restore), QIcon(), false);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
};

}  // namespace zephra::test
