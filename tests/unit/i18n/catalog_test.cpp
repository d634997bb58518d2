#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "app/i18n/i18n.h"
#include "app/utils/json_text.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

using zephra::i18n_detail::catalog;

namespace {

std::set<std::string> placeholders(std::string_view text) {
    std::set<std::string> out;
    const std::string s(text);
    static const std::regex re(R"(\{([a-z_]+)\})");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    return out;
}

}  // namespace

TEST(Catalog, KeysPerGroup) {
    const std::map<std::string, int> expected = {
        {"auth", 35}, {"chat", 22},  {"settings", 17}, {"menu", 12},       {"tool", 7},
        {"tray", 6},  {"error", 8},  {"update", 6},    {"sidebar", 5},     {"time", 5},
        {"attach", 5}, {"rec_bar", 5}, {"rec_preview", 4}, {"common", 3},  {"todo", 3},
        {"mode", 2},  {"account", 2}, {"message", 1},  {"explain", 1}, {"store", 3},
        {"mcp", 2},   {"app", 1},
    };
    std::map<std::string, int> got;
    for (const auto& [key, entry] : catalog()) got[std::string(key.substr(0, key.find('.')))]++;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(catalog().size(), 155u);
}

TEST(Catalog, EveryEntryIsWellFormed) {
    static const std::regex key_re(R"([a-z_]+\.[a-z_]+(\.[a-z_]+)?)");
    for (const auto& [key, entry] : catalog()) {
        SCOPED_TRACE(std::string(key));
        EXPECT_TRUE(std::regex_match(std::string(key), key_re));
        for (std::string_view text : {entry.en, entry.zh}) {
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.find('\\'), std::string_view::npos);
            EXPECT_EQ(text.find('\t'), std::string_view::npos);
            EXPECT_NE(text.front(), ' ');
            EXPECT_NE(text.back(), ' ');
            EXPECT_NE(text.back(), '\n');
        }
        EXPECT_EQ(placeholders(entry.en), placeholders(entry.zh));
        // Only the two documented pairs and the product name read the same
        // in both languages.
        if (entry.en == entry.zh) {
            EXPECT_TRUE(key == "settings.document_code" || key == "settings.document_code_title" ||
                        key == "menu.app" || key == "tray.tooltip");
        }
    }
}

TEST(Catalog, ExactTexts) {
    struct Case {
        const char* key;
        const char* en;
        const char* zh;
    };
    // One or more per group, with the symbols and punctuation that are easy
    // to get wrong.
    const Case cases[] = {
        {"common.delete", "Delete", "删除"},
        {"settings.document_code", "Document code", "Document code"},
        {"menu.app", "Zephra", "Zephra"},
        {"tray.tooltip", "Zephra", "Zephra"},
        {"update.confirm", "Current version: {current}\nLatest version: {latest}\n\nUpdate now?",
         "当前版本：{current}\n最新版本：{latest}\n\n是否立即更新？"},
        {"auth.working", "Working…", "处理中……"},
        {"auth.err_open_browser",
         "Could not open your default browser. Copy this link into the browser you normally use:\n{url}",
         "无法打开系统默认浏览器。请复制以下链接，粘贴到您常用的浏览器地址栏打开：\n{url}"},
        {"chat.input_placeholder", "Just ask me anything! I can record operation videos for AI learning...",
         "试着问我个问题吧，我可以帮你录制视频进行学习"},
        {"chat.input_placeholder_task", "Type a message…", "输入消息……"},
        {"tool.streaming", "outputting…", "输出中…"},
        {"tool.running", "running...", "运行中……"},
        {"tool.stopped", "(stopped)", "(已取消)"},
        {"error.rate_limit.title", "Usage limit — Zephra", "额度上限 — Zephra"},
        {"error.rate_limit",
         "You have reached your usage quota. To continue using Zephra, please contact customer support.",
         "使用已达到额度上限。如需继续使用，请联系客服。"},
        {"rec_preview.replay", "⟲ Replay", "⟲ 重播"},
        {"rec_bar.stop", "⏹ Stop", "⏹ 停止"},
        {"rec_bar.mic_permission_denied",
         "Microphone permission denied — grant in System Settings → Privacy → Microphone",
         "未获得麦克风权限 — 到系统设置 → 隐私 → 麦克风里给 Zephra 授权"},
        {"attach.recording", "recording • {time}", "录屏 • {time}"},
        {"explain.placeholder", "Explain this step…  (Enter to send · Shift+Enter for newline · Esc to cancel)",
         "解释这一步…  (Enter 发送 · Shift+Enter 换行 · Esc 取消)"},
        {"time.days", "{n} days", "{n} 天"},
        {"todo.done", "Done!", "完成！"},
        {"mode.teach", "Teach Mode", "教学模式"},
        {"account.free_plan", "Free Plan", "免费版"},
        {"message.copy", "Copy", "复制"},
        {"sidebar.filter_tooltip", "Filter conversations", "筛选对话"},
    };
    for (const auto& c : cases) {
        const auto it = catalog().find(c.key);
        ASSERT_NE(it, catalog().end()) << c.key;
        EXPECT_EQ(it->second.en, c.en) << c.key;
        EXPECT_EQ(it->second.zh, c.zh) << c.key;
    }
}

TEST(Catalog, RecordingHelpIsOneHtmlLinePerLanguage) {
    const auto& e = catalog().at("chat.recording_help_body");
    for (std::string_view text : {e.en, e.zh}) {
        EXPECT_EQ(text.find('\n'), std::string_view::npos);
        EXPECT_EQ(text.rfind("<h3 style='margin-top:0'>", 0), 0u);
        EXPECT_EQ(text.substr(text.size() - 4), "</p>");
    }
    EXPECT_NE(e.en.find("<b>Alt+I</b>"), std::string_view::npos);
    EXPECT_NE(e.zh.find("<b>教学模式</b>——Agent"), std::string_view::npos);
}

// Every key, in both languages, through tr: the exact text of the fixture
// (placeholders left unfilled), never the English fallback or the key.
TEST(Catalog, EveryKeyTranslatesToItsExactText) {
    const auto fixture = zephra::Json::parse(
        zephra::test::read_file(zephra::test::source_dir() + "/tests/unit/i18n/catalog_texts.json"));
    ASSERT_EQ(fixture.size(), 155u);
    EXPECT_EQ(catalog().size(), fixture.size());
    for (const char* lang : {"en", "zh"}) {
        zephra::set_language(lang);
        ASSERT_EQ(zephra::current_language(), lang);
        for (const auto& [key, texts] : fixture.items())
            EXPECT_EQ(zephra::tr(key), texts.at(lang).get<std::string>()) << lang << " " << key;
    }
    zephra::set_language("en");
}
