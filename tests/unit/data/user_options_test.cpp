#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "app/data/paths.h"
#include "app/data/user_options.h"
#include "app/data/user_options_p.h"
#include "support/developer_mode.h"
#include "support/fifo_guard.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace uo = zephra::user_options;
using zephra::Json;
using zephra::test::read_file;
using zephra::test::write_file;

namespace {

constexpr const char* kSecret = zephra::test::kDeveloperSecret;

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        zephra::test::use_test_developer_secret();
    }
    fs::path file() const { return zephra::paths::SETTINGS_FILE(); }
};

void expect_defaults() {
    EXPECT_EQ(uo::get_job_runner_model(), "pro");
    EXPECT_FALSE(uo::get_streamer_mode());
    EXPECT_TRUE(uo::get_assistant_markdown_enabled());
    EXPECT_EQ(uo::get_developer_code(), "");
    EXPECT_EQ(uo::read_all(), Json::object());
}

}  // namespace

TEST_F(Settings, DefaultsWithoutAFile) {
    expect_defaults();
    EXPECT_FALSE(uo::is_developer_mode());
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Settings, NonObjectContentIsReplacedByTheFirstWrite) {
    for (const char* content : {"[]", "42", "null", "\"text\""}) {
        write_file(file(), content);
        expect_defaults();
        ASSERT_TRUE(uo::set_streamer_mode(true)) << content;
        EXPECT_EQ(read_file(file()), "{\n  \"streamer_mode\": true\n}") << content;
    }
}

TEST_F(Settings, UnparsableFileIsNeverOverwritten) {
    const std::string contents[] = {
        "{\"streamer_mode\": true,",       // invalid JSON
        "{\"language\": \"\xff\"}",        // not UTF-8
        "\xEF\xBB\xBF{\"streamer_mode\": true}",  // byte-order mark
        "",                                // empty file
    };
    for (const auto& content : contents) {
        write_file(file(), content);
        expect_defaults();
        const auto r = uo::set_streamer_mode(true);
        EXPECT_FALSE(r);
        EXPECT_FALSE(r.error.empty());
        uo::SaveResult saved;
        EXPECT_TRUE(uo::set_developer_code(kSecret, &saved));  // still says whether it matches
        EXPECT_FALSE(saved.ok);
        EXPECT_FALSE(uo::set_job_runner_model("pro"));
        EXPECT_EQ(read_file(file()), content);
        EXPECT_FALSE(uo::get_streamer_mode());
        EXPECT_EQ(fs::directory_iterator(file().parent_path())->path(), file());  // no temp left
    }
}

TEST_F(Settings, OversizedFileIsNotReadAndStaysUntouched) {
    const std::string big =
        "{\"streamer_mode\": true, \"pad\": \"" + std::string(uo::MAX_SETTINGS_FILE_BYTES, 'x') + "\"}";
    write_file(file(), big);
    testing::internal::CaptureStdout();
    expect_defaults();
    EXPECT_FALSE(uo::set_streamer_mode(true));
    const std::string out = testing::internal::GetCapturedStdout();
    const auto lines = zephra::test::text_lines(out);
    ASSERT_EQ(lines.size(), 1u) << out;  // one line, however often the getters ask
    EXPECT_NE(lines[0].find("defaults apply"), std::string::npos) << out;
    EXPECT_EQ(read_file(file()), big);
}

// settings.json replaced by a FIFO: the getters answer the defaults at once
// (no wait for a writer) and a save leaves the FIFO where it is.
TEST_F(Settings, AFifoInPlaceOfTheFileIsNotWaitedOn) {
    fs::create_directories(file().parent_path());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(zephra::test::finishes_despite_fifo(file(), [] {
        expect_defaults();
        EXPECT_FALSE(uo::set_streamer_mode(true));
    }));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::is_fifo(file()));
}

TEST_F(Settings, FileIsParsedAgainOnlyWhenItChanged) {
    write_file(file(), "{\"streamer_mode\": true}");
    const std::size_t before = uo::settings_reads_for_tests();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(uo::get_streamer_mode());
    EXPECT_EQ(uo::get_job_runner_model(), "pro");
    EXPECT_EQ(uo::settings_reads_for_tests(), before + 1);

    // A change by another writer, in place and of the same size, is seen.
    write_file(file(), "{\"streamer_mode\": null}");
    EXPECT_FALSE(uo::get_streamer_mode());
    // And one of ours.
    ASSERT_TRUE(uo::set_streamer_mode(true));
    EXPECT_TRUE(uo::get_streamer_mode());
}

TEST_F(Settings, WriteKeepsForeignKeysAndTheirOrderInTheExactForm) {
    write_file(file(), R"({"language": "zh", "other": [1, 2]})");
    ASSERT_TRUE(uo::set_value("name", "中文"));
    ASSERT_TRUE(uo::set_streamer_mode(false));
    ASSERT_TRUE(uo::set_value("language", "en"));  // existing key keeps its place
    EXPECT_EQ(read_file(file()),
              "{\n"
              "  \"language\": \"en\",\n"
              "  \"other\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"name\": \"中文\",\n"
              "  \"streamer_mode\": false\n"
              "}");
}

TEST_F(Settings, TruthOfStoredValues) {
    struct Case {
        const char* file;
        bool streamer;
        bool markdown;
    };
    const Case cases[] = {
        {R"({"streamer_mode": "false", "assistant_markdown_enabled": null})", true, false},
        {R"({"streamer_mode": 0, "assistant_markdown_enabled": 0.5})", false, true},
        {R"({"streamer_mode": [0], "assistant_markdown_enabled": {}})", true, false},
        {R"({"streamer_mode": "", "assistant_markdown_enabled": ""})", false, false},
    };
    for (const auto& c : cases) {
        write_file(file(), c.file);
        EXPECT_EQ(uo::get_streamer_mode(), c.streamer) << c.file;
        EXPECT_EQ(uo::get_assistant_markdown_enabled(), c.markdown) << c.file;
    }
    write_file(file(), R"({"k": null})");
    EXPECT_EQ(uo::get("k", 5), Json(nullptr));
    EXPECT_EQ(uo::get("absent", 5), Json(5));
}

TEST_F(Settings, TaskModel) {
    for (const char* stored : {R"(" claude-sonnet-4-6 ")", R"("gpt-5.5")", "5", R"("ui-tars-A100")"}) {
        write_file(file(), std::string("{\"job_runner_model\": ") + stored + "}");
        EXPECT_EQ(uo::get_job_runner_model(), "pro") << stored;
    }
    fs::remove(file());
    EXPECT_FALSE(uo::set_job_runner_model("gpt-5.5"));
    EXPECT_FALSE(uo::set_job_runner_model("ui-tars-A100"));
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(uo::set_job_runner_model(""));
    EXPECT_EQ(read_file(file()), "{\n  \"job_runner_model\": \"pro\"\n}");
    ASSERT_TRUE(uo::set_job_runner_model(" claude-sonnet-4-6 "));
    EXPECT_EQ(uo::read_all()["job_runner_model"], "pro");
}

TEST_F(Settings, DeveloperCodeTakesEffectAtTheNextStart) {
    EXPECT_FALSE(uo::is_developer_mode());
    uo::SaveResult saved;
    EXPECT_TRUE(uo::set_developer_code(std::string("  ") + kSecret + "\n", &saved));
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(read_file(file()), std::string("{\n  \"developer_code\": \"") + kSecret + "\"\n}");
    EXPECT_FALSE(uo::is_developer_mode());  // cached for this process
    uo::reset_developer_mode_cache_for_tests();  // "restart"
    EXPECT_TRUE(uo::is_developer_mode());

    EXPECT_FALSE(uo::set_developer_code(""));
    EXPECT_EQ(uo::get_developer_code(), "");
    EXPECT_TRUE(uo::is_developer_mode());
    uo::reset_developer_mode_cache_for_tests();
    EXPECT_FALSE(uo::is_developer_mode());
}

TEST_F(Settings, StoredCodeIsTrimmedOnlyWhenCompared) {
    write_file(file(), std::string("{\"developer_code\": \" ") + kSecret + " \"}");
    EXPECT_EQ(uo::get_developer_code(), std::string(" ") + kSecret + " ");
    EXPECT_TRUE(uo::is_developer_mode());
}

TEST_F(Settings, BuildWithoutAccessCodeHasNoDeveloperMode) {
    uo::set_developer_secret_for_tests("");
    write_file(file(), R"({"developer_code": ""})");
    EXPECT_FALSE(uo::is_developer_mode());
    EXPECT_FALSE(uo::set_developer_code("  "));
}

TEST_F(Settings, FailedWriteIsReportedAndChangesNothing) {
    // The data root is a plain file: the folder cannot be created.
    write_file(zephra::paths::ROOT(), "not a folder");
    const auto r = uo::set_streamer_mode(true);
    EXPECT_FALSE(r);
    EXPECT_NE(r.error.find("cannot create folder"), std::string::npos);
    uo::SaveResult saved;
    saved.ok = true;
    EXPECT_TRUE(uo::set_developer_code(kSecret, &saved));  // still says whether it matches
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(read_file(zephra::paths::ROOT()), "not a folder");
}

TEST_F(Settings, MissingDataRootIsCreated) {
    ASSERT_FALSE(fs::exists(zephra::paths::ROOT()));
    ASSERT_TRUE(uo::set_streamer_mode(true));
    EXPECT_TRUE(uo::get_streamer_mode());
}

TEST_F(Settings, LocationOverride) {
    zephra::test::TempDir dir;
    uo::set_settings_file_override(dir / "s.json");
    ASSERT_TRUE(uo::set_assistant_markdown_enabled(false));
    EXPECT_EQ(read_file(dir / "s.json"), "{\n  \"assistant_markdown_enabled\": false\n}");
    EXPECT_FALSE(fs::exists(file()));
    uo::set_settings_file_override({});
    EXPECT_TRUE(uo::get_assistant_markdown_enabled());
}
