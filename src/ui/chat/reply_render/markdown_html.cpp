// A reply's Markdown to the HTML its row shows: Qt's reader (GitHub
// dialect) within the bounds, the export, and the chat's look.
#include "ui/chat/reply_render/markdown_html.h"

#include <QRegularExpression>
#include <QStringList>

#include <utility>

#include "ui/chat/message_widget_p.h"
#include "ui/chat/reply_render/markdown_bounds.h"
#include "ui/chat/reply_render/reply_html.h"

namespace zephra::ui {

namespace {

const QString kFence = QStringLiteral("```");

// Qt's HTML export writes these inline styles; the chat wants tighter
// headings, margins and code blocks.
const std::pair<const char*, const char*> kChatHtmlTweaks[] = {
    {"font-size:xx-large", "font-size:16px"},
    {"font-size:x-large", "font-size:15px"},
    {"font-size:large", "font-size:14px"},
    {"margin-top:18px; margin-bottom:12px", "margin-top:2px; margin-bottom:2px"},
    {"margin-top:16px; margin-bottom:12px", "margin-top:2px; margin-bottom:2px"},
    {"margin-top:14px; margin-bottom:12px", "margin-top:2px; margin-bottom:2px"},
    {"margin-top:6px; margin-bottom:6px", "margin-top:2px; margin-bottom:2px"},
    {"margin-left:40px; margin-right:40px",
     "margin-left:0px; margin-right:0px; border-left:3px solid #d0d0d8; padding-left:10px; color:#555"},
    {"<pre style=\" margin-top:0px; margin-bottom:0px;",
     "<pre style=\" margin-top:0px; margin-bottom:0px; margin-left:12px; margin-right:12px; "
     "background-color:#f8fafc; padding-top:12px; padding-right:12px; padding-bottom:12px; padding-left:12px; "
     "color:#334155; border:1px solid #e2e8f0;"},
    {"font-family:'monospace'", nullptr},  // the code families: see code_style()
    {"<hr />", "<hr style=\"height:1px; border:none; background-color:#e0e0e6;\" />"},
};

const QString& code_style() {
    static const QString style = QStringLiteral("font-family:%1; background-color:#f1f5f9; color:#334155")
                                     .arg(message_text::mono_families());
    return style;
}

}  // namespace

const QString _MARKDOWN_THEME_STYLE = QStringLiteral(
    "<style>"
    "body { font-family: \"Segoe UI\", \"Microsoft YaHei\", sans-serif; line-height: 1.5; color: #1e293b; }"
    "h1 { font-size: 16px; font-weight: 700; letter-spacing: -0.01em; margin-top: 2px; margin-bottom: 2px; "
    "padding-bottom: 4px; border-bottom: 2px solid #e2e8f0; color: #1e293b; }"
    "h2 { font-size: 15px; font-weight: 600; margin-top: 6px; margin-bottom: 6px; padding-left: 6px; "
    "border-left: 4px solid #3b82f6; color: #0f172a; }"
    "h3 { font-size: 14px; font-weight: 600; margin-top: 6px; margin-bottom: 6px; color: #1e293b; }"
    "p { margin-top: 6px; margin-bottom: 6px; font-size: 14px; color: #2c3e50; }"
    "a { color: #2563eb; text-decoration: none; border-bottom: 1px dashed #94a3b8; }"
    "ul, ol { margin: 6px 0 6px 10px; }"
    "li { margin: 6px 0; }"
    "blockquote { margin: 12px 0; padding: 10px 12px; background: #f1f5f9; border-left: 4px solid #3b82f6; "
    "color: #334155; }"
    "blockquote p { margin-top: 0; margin-bottom: 0; }"
    "code { font-family: \"Cascadia Code\", \"Consolas\", monospace; background: #f1f5f9; padding: 2px 6px; "
    "color: #334155; border: 1px solid #e2e8f0; }"
    "pre { background: #f8fafc; padding: 12px; margin: 12px; color: #334155; border: 1px solid #e2e8f0; }"
    "pre code { padding: 12px; background: none; border: none; color: #334155; }"
    "table { width: 100%; border-collapse: collapse; margin: 10px 0; }"
    "th { background-color: #eef2ff; padding: 8px 10px; text-align: left; font-weight: 600; color: #1e293b; "
    "border-bottom: 2px solid #cbd5e1; }"
    "td { padding: 8px 10px; border-bottom: 1px solid #e2e8f0; background-color: #ffffff; }"
    "hr { margin: 10px 0; border: 0; height: 1px; background: #cbd5e1; }"
    "</style>");

QString _unwrap_single_markdown_fence(const QString& text) {
    const QString s = text.trimmed();
    if (!s.startsWith(kFence) || !s.endsWith(kFence)) return text;
    static const QRegularExpression line_break(QStringLiteral("\r\n|\r|\n"));
    const QStringList lines = s.split(line_break);
    if (lines.size() < 2) return text;
    const QString first = lines.front().trimmed();
    const QString last = lines.back().trimmed();
    if (!first.startsWith(kFence) || last != kFence) return text;
    const QString lang = first.mid(kFence.size()).trimmed().toLower();
    static const QStringList markdown_langs = {"md", "mdx", "mdown", "mkdown", "markdown"};
    if (!markdown_langs.contains(lang)) return text;
    QString inner = lines.mid(1, lines.size() - 2).join(QLatin1Char('\n'));
    qsizetype a = 0, b = inner.size();
    while (a < b && inner.at(a) == QLatin1Char('\n')) ++a;
    while (b > a && inner.at(b - 1) == QLatin1Char('\n')) --b;
    return inner.mid(a, b - a);
}

QString _merge_adjacent_pre_blocks(const QString& html) {
    if (!html.contains(QStringLiteral("<pre"))) return html;
    // The contents may not run over a closing tag: an unmatched element would
    // otherwise make every later one a candidate (quadratic on long replies)
    // while merging the same neighbours.
    static const QRegularExpression pair(
        QStringLiteral("(<pre\\b[^>]*>)((?:(?!</pre>).)*?)</pre>\\s*\\1((?:(?!</pre>).)*?)</pre>"),
                                         QRegularExpression::CaseInsensitiveOption |
                                             QRegularExpression::DotMatchesEverythingOption);
    // Qt writes a code block's empty line with a style of its own (an empty
    // paragraph in the code font), which would split the block into two
    // boxes: it is written as an empty line of the block's own style.
    static const QRegularExpression empty_line(
        QStringLiteral("<pre style=\"-qt-paragraph-type:empty;( [^\"<>]*?) font-family:'monospace';\"><br /></pre>"));
    QString out = html;
    out.replace(empty_line, QStringLiteral("<pre style=\"\\1\"></pre>"));
    for (;;) {
        QString next = out;
        next.replace(pair, QStringLiteral("\\1\\2<br />\\3</pre>"));
        if (next == out) return out;
        out = std::move(next);
    }
}

QString _inject_markdown_theme_style(const QString& html) {
    if (html.isEmpty()) return html;
    if (html.contains(_MARKDOWN_THEME_STYLE)) return html;
    QString out = html;
    const qsizetype head = out.indexOf(QStringLiteral("<head>"));
    if (head >= 0) {
        out.insert(head + 6, _MARKDOWN_THEME_STYLE);
        return out;
    }
    const qsizetype root = out.indexOf(QStringLiteral("<html>"));
    if (root >= 0) {
        out.replace(root, 6, QStringLiteral("<html><head>") + _MARKDOWN_THEME_STYLE + QStringLiteral("</head>"));
        return out;
    }
    return _MARKDOWN_THEME_STYLE + out;
}

QString _markdown_to_html(const QString& text) {
    OutsideTextDocument doc;
    import_markdown(doc, _unwrap_single_markdown_fence(text));
    QString html = _inject_markdown_theme_style(_merge_adjacent_pre_blocks(images_as_text(doc.toHtml())));
    for (const auto& [find, replace] : kChatHtmlTweaks)
        html.replace(QLatin1String(find), replace ? QString::fromUtf8(replace) : code_style());
    return break_long_runs(html);
}

}  // namespace zephra::ui
