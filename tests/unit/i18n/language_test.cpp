#include <gtest/gtest.h>

#include <thread>

#include "app/i18n/i18n.h"
#include "app/data/paths.h"
#include "support/temp_home.h"

using zephra::test::read_file;
using zephra::test::write_file;

namespace {

std::string settings_text() { return read_file(zephra::paths::SETTINGS_FILE()); }

// Records every language_changed emission.
struct SignalLog {
    QStringList codes;
    QMetaObject::Connection conn;
    SignalLog() {
        conn = QObject::connect(&zephra::i18n(), &zephra::LanguageManager::language_changed, &zephra::i18n(),
                         [this](const QString& code) { codes << code; });
    }
    ~SignalLog() { QObject::disconnect(conn); }
    qsizetype count() const { return codes.size(); }
};

}  // namespace

TEST(Translate, FillsPlaceholders) {
    EXPECT_EQ(zephra::tr("time.days", {{"n", 3}}), "3 days");
    EXPECT_EQ(zephra::tr("time.days"), "{n} days");
    // A missing value leaves the whole text unfilled.
    EXPECT_EQ(zephra::tr("update.confirm", {{"current", "1.2.0"}}),
              "Current version: {current}\nLatest version: {latest}\n\nUpdate now?");
    EXPECT_EQ(zephra::tr("attach.recording", {{"time", "1:05"}, {"extra", "x"}}), "recording • 1:05");
    EXPECT_EQ(zephra::tr("no.such.key"), "no.such.key");
    EXPECT_EQ(zephra::tr("count {n}", {{"n", 2}}), "count 2");
    EXPECT_EQ(zephra::tr("chat.error", {{"err", std::runtime_error("disk full")}}), "Error: disk full");
}

TEST(Translate, PlaceholderRules) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"{a} and {b}", "1 and two"},
        {"{{a}} {a}", "{a} 1"},
        {"}}{{", "}{"},
        {"{a} {missing}", "{a} {missing}"},
        {"{}", "{}"},
        {"{0}", "{0}"},
        {"open { brace", "open { brace"},
        {"close } brace {a}", "close } brace {a}"},
        {"{a", "{a"},
        {"no placeholders", "no placeholders"},
    };
    const zephra::TrValues values = {{"a", 1}, {"b", "two"}};
    for (const auto& c : cases) EXPECT_EQ(zephra::fill_placeholders(c.text, values), c.expected) << c.text;
}

TEST(LanguageManager, StartsInEnglishAndSavesFirstChange) {
    EXPECT_EQ(zephra::current_language(), "en");
    SignalLog spy;

    zephra::set_language("zh");
    EXPECT_EQ(zephra::current_language(), "zh");
    EXPECT_EQ(zephra::i18n().language(), "zh");
    EXPECT_EQ(zephra::tr("common.delete"), "删除");
    EXPECT_EQ(settings_text(), "{\n  \"language\": \"zh\"\n}");
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.codes.at(0), "zh");

    // Chinese, with both values: four lines.
    EXPECT_EQ(zephra::tr("update.confirm", {{"current", "1.0.0"}, {"latest", "1.1.0"}}),
              "当前版本：1.0.0\n最新版本：1.1.0\n\n是否立即更新？");

    // Other threads read the new language.
    std::string from_worker, lang_worker;
    std::thread([&] {
        from_worker = zephra::tr("common.delete");
        lang_worker = zephra::current_language();
    }).join();
    EXPECT_EQ(from_worker, "删除");
    EXPECT_EQ(lang_worker, "zh");
}

TEST(LanguageManager, IgnoresSameAndUnknownCodes) {
    write_file(zephra::paths::SETTINGS_FILE(), "{\"language\": \"en\"}");
    SignalLog spy;
    zephra::set_language("en");
    zephra::set_language("de");
    zephra::set_language("ZH");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(zephra::current_language(), "en");
    EXPECT_EQ(settings_text(), "{\"language\": \"en\"}");
}

TEST(LanguageManager, StartsFromStoredChoiceAndKeepsOtherKeys) {
    write_file(zephra::paths::SETTINGS_FILE(),
               "{\"streamer_mode\": true, \"language\": \"zh\", \"other\": [1, 2], \"名\": \"值\"}");
    EXPECT_EQ(zephra::current_language(), "zh");
    EXPECT_EQ(zephra::tr("mode.task"), "任务模式");
    zephra::set_language("en");
    EXPECT_EQ(settings_text(),
              "{\n  \"streamer_mode\": true,\n  \"language\": \"en\",\n  \"other\": [\n    1,\n    2\n  ],\n"
              "  \"名\": \"值\"\n}");
    EXPECT_EQ(zephra::tr("mode.task"), "Task Mode");
}

TEST(LanguageManager, StoredValuesThatMeanEnglish) {
    const char* files[] = {
        "{\"language\": \"ZH\"}", "{\"language\": \"fr\"}", "{\"language\": 1}",
        "{\"language\": null}",   "[\"zh\"]",              "not json",
        "\xEF\xBB\xBF{\"language\": \"zh\"}",
    };
    for (const char* f : files) {
        write_file(zephra::paths::SETTINGS_FILE(), f);
        EXPECT_EQ(zephra::i18n_detail::load_language(), "en") << f;
    }
    write_file(zephra::paths::SETTINGS_FILE(), "{\"language\": \"zh\"}");
    EXPECT_EQ(zephra::i18n_detail::load_language(), "zh");
}

TEST(LanguageManager, UnreadableSettingsAreLeftAlone) {
    const std::string broken = "{\"language\": \"en\", \"job_runner_model\": ";
    write_file(zephra::paths::SETTINGS_FILE(), broken);
    SignalLog spy;
    zephra::set_language("zh");
    EXPECT_EQ(zephra::current_language(), "zh");  // for this run only
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(settings_text(), broken);

    // Valid JSON that is not an object becomes an object holding the language.
    write_file(zephra::paths::SETTINGS_FILE(), "[1]");
    zephra::set_language("en");
    EXPECT_EQ(settings_text(), "{\n  \"language\": \"en\"\n}");
}

TEST(LanguageManager, NamesInTheirOwnLanguage) {
    EXPECT_EQ(zephra::language_name("en"), "English");
    EXPECT_EQ(zephra::language_name("zh"), "中文");
    EXPECT_EQ(zephra::language_name("de"), "de");
}
