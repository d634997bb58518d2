// Start-up facts outside one system's layer: the process title the system
// shows, and what counts as running from a macOS application bundle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/platform/startup_steps.h"
#include "support/temp_home.h"

namespace zephra::platform {
namespace {

TEST(ProcessTitle, TheSystemShowsZephraOrZephraDev) {
    for (const bool dev : {false, true}) {
        const std::string title = process_title(dev);
        EXPECT_EQ(title, dev ? "Zephra [DEV]" : "Zephra");
        // On a thread of its own, so this test process keeps its name.
        std::string shown;
        bool set = false;
        std::thread([&] {
            set = set_process_title(title);
            std::ifstream comm("/proc/thread-self/comm");
            std::getline(comm, shown);
        }).join();
        EXPECT_TRUE(set);
        EXPECT_EQ(shown, title);
    }
}

TEST(BundleExecutable, OnlyContentsMacOsWithAResourcesFolderCounts) {
    test::TempDir dir("bundle");
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() / "Zephra.app/Contents/MacOS");
    fs::create_directories(dir.path() / "Zephra.app/Contents/Resources");
    fs::create_directories(dir.path() / "Bare.app/Contents/MacOS");
    fs::create_directories(dir.path() / "build/bin");
    test::write_file(dir.path() / "Odd.app/Contents/Resources", "a file, not a folder");
    fs::create_directories(dir.path() / "Odd.app/Contents/MacOS");
    struct Case {
        const char* exe;
        bool bundled;
    } cases[] = {
        {"Zephra.app/Contents/MacOS/zephra", true},
        {"Bare.app/Contents/MacOS/zephra", false},
        {"Odd.app/Contents/MacOS/zephra", false},
        {"build/bin/zephra", false},
        {"Zephra.app/Contents/Resources/zephra", false},
        {"zephra", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_bundle_executable(dir.path() / c.exe), c.bundled) << c.exe;
}

}  // namespace
}  // namespace zephra::platform
