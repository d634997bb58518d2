#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include <algorithm>

#include <regex>

#include "app/data/paths.h"
#include "app/data/upgrade_choices.h"
#include "support/temp_home.h"

namespace uc = zephra::upgrade_choices;
using zephra::test::read_file;
using zephra::test::write_file;

namespace {

std::string file_text() { return read_file(uc::PREFS_PATH()); }

}  // namespace

TEST(UpgradeChoices, NoFileThenSkip) {
    EXPECT_EQ(uc::PREFS_PATH(), zephra::paths::ROOT() / "upgrade_choices.json");
    EXPECT_FALSE(uc::is_suppressed("2.0.0"));
    EXPECT_FALSE(std::filesystem::exists(uc::PREFS_PATH()));

    uc::mark_skipped("2.0.0");
    EXPECT_EQ(file_text(), "{\n  \"skip_version\": \"2.0.0\"\n}");
    EXPECT_TRUE(uc::is_suppressed("2.0.0"));
    EXPECT_FALSE(uc::is_suppressed("2.0.1"));
    EXPECT_FALSE(uc::is_suppressed(""));
}

TEST(UpgradeChoices, DeclinedTodayOnlyForThatVersionAndDay) {
    EXPECT_TRUE(std::regex_match(uc::today_local_date(), std::regex(R"(\d{4}-\d\d-\d\d)")));
    uc::mark_declined_today("2.0.0");
    EXPECT_EQ(file_text(), "{\n  \"declined_today\": {\n    \"version\": \"2.0.0\",\n    \"date\": \"" +
                               uc::today_local_date() + "\"\n  }\n}");
    EXPECT_TRUE(uc::is_suppressed("2.0.0"));
    EXPECT_FALSE(uc::is_suppressed("2.0.1"));

    // The same mark from an earlier day no longer holds.
    write_file(uc::PREFS_PATH(), R"({"declined_today": {"version": "2.0.0", "date": "2000-01-01"}})");
    EXPECT_FALSE(uc::is_suppressed("2.0.0"));
}

TEST(UpgradeChoices, MarksReplaceEachOtherAsDocumented) {
    uc::mark_declined_today("1.0.0");
    uc::mark_skipped("1.1.0");
    EXPECT_EQ(file_text(), "{\n  \"skip_version\": \"1.1.0\"\n}");

    uc::mark_declined_today("1.2.0");
    const zephra::Json j = zephra::Json::parse(file_text());
    EXPECT_EQ(j["skip_version"], "1.1.0");
    EXPECT_EQ(j["declined_today"]["version"], "1.2.0");
    EXPECT_TRUE(uc::is_suppressed("1.1.0"));
    EXPECT_TRUE(uc::is_suppressed("1.2.0"));
}

TEST(UpgradeChoices, UnusableFilesCountAsEmpty) {
    const char* files[] = {"[\"2.0.0\"]", "null", "\"2.0.0\"", "{\"skip_version\": ", "\xEF\xBB\xBF{\"skip_version\": \"2.0.0\"}",
                           "\xff\xfe"};
    for (const char* f : files) {
        SCOPED_TRACE(f);
        write_file(uc::PREFS_PATH(), f);
        EXPECT_FALSE(uc::is_suppressed("2.0.0"));
        EXPECT_EQ(uc::_load(), zephra::Json::object());
        uc::mark_skipped("3.0.0");
        EXPECT_EQ(file_text(), "{\n  \"skip_version\": \"3.0.0\"\n}");
    }
}

TEST(UpgradeChoices, ExactTextComparison) {
    struct Case {
        const char* file;
        const char* version;
        bool suppressed;
    };
    const Case cases[] = {
        {R"({"skip_version": "1.2"})", "1.2", true},
        {R"({"skip_version": "1.2"})", "1.2.0", false},
        {R"({"skip_version": "1.2"})", "v1.2", false},
        {R"({"skip_version": "1.2"})", "1.2 ", false},
        {R"({"skip_version": ""})", "", false},
        {R"({"skip_version": 1.2})", "1.2", false},
        {R"({"declined_today": "1.2"})", "1.2", false},
        {R"({"declined_today": [1]})", "1.2", false},
        {R"({"declined_today": true})", "1.2", false},
        {R"({"declined_today": 0})", "1.2", false},
        {R"({"declined_today": {"version": "1.2"}})", "1.2", false},
    };
    for (const auto& c : cases) {
        write_file(uc::PREFS_PATH(), c.file);
        EXPECT_EQ(uc::is_suppressed(c.version), c.suppressed) << c.file << " / " << c.version;
    }
    // A number under "skip_version" does not stop the "not today" check.
    write_file(uc::PREFS_PATH(), R"({"skip_version": 3, "declined_today": {"version": "1.2", "date": ")" +
                                     uc::today_local_date() + "\"}}");
    EXPECT_TRUE(uc::is_suppressed("1.2"));
}

TEST(UpgradeChoices, ClearAllAndForeignKeys) {
    uc::clear_all();
    EXPECT_EQ(file_text(), "{}");

    write_file(uc::PREFS_PATH(), R"({"hand_written": "ü", "skip_version": "1.0"})");
    uc::mark_skipped("2.0");
    EXPECT_EQ(file_text(), "{\n  \"hand_written\": \"ü\",\n  \"skip_version\": \"2.0\"\n}");
    uc::clear_all();
    EXPECT_EQ(file_text(), "{}");
}

namespace {
std::string g_messages;
void capture(QtMsgType, const QMessageLogContext& ctx, const QString& msg) {
    g_messages += std::string(ctx.category ? ctx.category : "") + ": " + msg.toStdString() + "\n";
}
}  // namespace

TEST(UpgradeChoices, WriteFailureIsOneWarning) {
    // The data root is a file, so its folder cannot be made.
    write_file(zephra::paths::ROOT(), "not a folder");
    qInstallMessageHandler(capture);
    uc::mark_skipped("2.0.0");
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(g_messages.rfind("zephra.updater: could not save upgrade_choices.json: ", 0), 0u) << g_messages;
    EXPECT_EQ(std::count(g_messages.begin(), g_messages.end(), '\n'), 1);
    EXPECT_FALSE(uc::is_suppressed("2.0.0"));
}
