// Text of tool activity: step lines of GUI scripts and progress lines of
// tools that run sub-agents.
#include <QRegularExpression>
#include <QStringList>

#include "app/i18n/i18n.h"
#include "app/utils/json_parse.h"
#include "ui/chat/chat_widget.h"

#include "app/tools/desktop/screen_errand.h"
#include "app/utils/quoted_text.h"

namespace zephra::ui {

namespace {

const QString kDesk = QString::fromUtf8("🖥 ");

QString cut_chars(const QString& text, int n) {
    const std::u32string cps = text.toStdU32String();
    if (static_cast<int>(cps.size()) <= n) return text;
    return QString::fromStdU32String(cps.substr(0, n)) + QStringLiteral("…");
}

std::optional<long long> parse_int(const QString& s) {
    bool ok = false;
    const long long v = s.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return v;
}

QString json_text(const Json& v, const char* key) {
    if (!v.is_object() || !v.contains(key)) return QString();
    const Json& x = v[key];
    if (x.is_string()) return QString::fromStdString(x.get<std::string>());
    if (x.is_null()) return QString();
    return QString::fromStdString(utils::dump_text(x));
}

}  // namespace

const std::map<QString, QString>& _SCREEN_ERRAND_NONDEV_NAME() {
    static const std::map<QString, QString> table = {
        {"click", "click"},       {"click_desc", "click"}, {"double_click", "click"}, {"double_click_desc", "click"},
        {"drag", "drag"},         {"drag_desc", "drag"},   {"scroll", "scroll"},      {"wait", "wait"},
        {"wait_desc", "wait"},    {"check_desc", "wait"},  {"type", "type"},          {"press", "press"},
    };
    return table;
}

const QSet<QString>& _SCREEN_ERRAND_NO_PARAM() {
    static const QSet<QString> set = {"wait",         "click",       "wait_desc", "check_desc",
                                      "click_desc",   "double_click", "double_click_desc"};
    return set;
}

QString _screen_errand_action_name(const QString& line) {
    QString s = line;
    qsizetype i = 0;
    while (i < s.size() && s.at(i).isSpace()) ++i;
    s = s.mid(i);
    const qsizetype paren = s.indexOf(QLatin1Char('('));
    if (paren >= 1) return s.left(paren).trimmed();
    return s.trimmed();
}

QString _screen_errand_extract_args(const QString& line) {
    const qsizetype s = line.indexOf(QLatin1Char('('));
    const qsizetype e = line.lastIndexOf(QLatin1Char(')'));
    if (s < 0 || e <= s) return QString();
    return line.mid(s + 1, e - s - 1);
}

namespace {

// The script argument without its surrounding quotes (utils::unquote).
QString unquoted(const QString& text) { return QString::fromStdString(utils::unquote(text.toStdString())); }

}  // namespace

QString _format_gui_action_chat_display(const QString& action, const QString& line) {
    const auto& verbs = _SCREEN_ERRAND_NONDEV_NAME();
    auto verb_of = [&](const QString& a) {
        auto it = verbs.find(a);
        return it == verbs.end() ? a : it->second;
    };
    if (_SCREEN_ERRAND_NO_PARAM().contains(action)) return kDesk + verb_of(action);
    const QString args = _screen_errand_extract_args(line);
    if (action == QLatin1String("type")) {
        return kDesk + QStringLiteral("type \"") + cut_chars(unquoted(args), 32) + QLatin1Char('"');
    }
    if (action == QLatin1String("press")) {
        const QString keys = unquoted(args);
        return keys.isEmpty() ? kDesk + QStringLiteral("press") : kDesk + QStringLiteral("press ") + keys;
    }
    if (action == QLatin1String("scroll")) {
        QStringList parts;
        for (const QString& p : args.split(QLatin1Char(',')))
            if (!p.trimmed().isEmpty()) parts << p.trimmed();
        long long dx = 0, dy = 0;
        if (parts.size() >= 1) {
            const auto v = parse_int(parts[0]);
            if (!v) return kDesk + QStringLiteral("scroll");
            dx = *v;
        }
        if (parts.size() >= 2) {
            const auto v = parse_int(parts[1]);
            if (!v) return kDesk + QStringLiteral("scroll");
            dy = *v;
        }
        QStringList chunks;
        if (dy > 0) chunks << QStringLiteral("↓") + QString::number(dy);
        if (dy < 0) chunks << QStringLiteral("↑") + QString::number(-dy);
        if (dx > 0) chunks << QStringLiteral("→") + QString::number(dx);
        if (dx < 0) chunks << QStringLiteral("←") + QString::number(-dx);
        QString out = kDesk + QStringLiteral("scroll");
        if (!chunks.isEmpty()) out += QLatin1Char(' ') + chunks.join(QLatin1Char(' '));
        return out;
    }
    if (action == QLatin1String("drag")) {
        QStringList parts;
        for (const QString& p : args.split(QLatin1Char(','))) parts << p.trimmed();
        if (parts.size() == 4)
            return kDesk + QStringLiteral("drag (%1,%2)→(%3,%4)").arg(parts[0], parts[1], parts[2], parts[3]);
        return kDesk + QStringLiteral("drag");
    }
    if (action == QLatin1String("drag_desc")) {
        QStringList parts;
        for (const QString& p : args.split(QLatin1Char(','))) parts << unquoted(p);
        if (parts.size() == 2)
            return kDesk + QStringLiteral("drag \"") + cut_chars(parts[0], 16) + QStringLiteral("\"→\"") +
                   cut_chars(parts[1], 16) + QLatin1Char('"');
        return kDesk + QStringLiteral("drag");
    }
    return kDesk + verb_of(action);
}

QString _format_screen_errand_line(const QString& line, bool dev_mode) {
    if (dev_mode) return line;
    return _format_gui_action_chat_display(_screen_errand_action_name(line), line);
}

std::vector<ScriptStep> _parse_screen_errand_script_steps(const QString& input) {
    std::vector<ScriptStep> steps;
    Json value;
    try {
        const std::string raw = input.toStdString();
        value = raw.empty() ? Json::object() : utils::parse_json_limited(raw);
    } catch (const std::exception&) {
        return steps;
    }
    if (!value.is_object() || !value.contains("script")) return steps;
    if (!value["script"].is_string()) return steps;
    // The runner's own reading of the script: the lines it attempts.
    for (const std::string& raw : tools::_action_lines(value["script"].get<std::string>())) {
        const QString line = QString::fromStdString(raw);
        const QString action = _screen_errand_action_name(line);
        auto it = _SCREEN_ERRAND_NONDEV_NAME().find(action);
        if (it == _SCREEN_ERRAND_NONDEV_NAME().end()) continue;
        steps.push_back(ScriptStep{it->second, action, line});
    }
    return steps;
}

QString _render_args_value(const QString& raw, int max_chars) {
    if (raw.isEmpty()) return raw;
    QString shown = raw;
    try {
        const Json v = utils::parse_json_limited(raw.toStdString());
        if (!v.is_null()) shown = QString::fromStdString(utils::dump_text(v));
    } catch (const std::exception&) {
    }
    return cut_chars(shown, max_chars);
}

QString _format_progress_event(const Json& event) {
    if (event.is_null() || !event.is_object()) return QString();
    const QString type = json_text(event, "type");
    if (type == QLatin1String("tool_call"))
        return QStringLiteral("→ ") + json_text(event, "name") + QLatin1Char('(') +
               _render_args_value(json_text(event, "arguments"), 400) + QLatin1Char(')');
    if (type == QLatin1String("tool_result"))
        return QStringLiteral("  ← ") + json_text(event, "name") + QStringLiteral(": ") +
               cut_chars(json_text(event, "result"), 400);
    if (type == QLatin1String("text_delta")) {
        const QString text = json_text(event, "text");
        if (text.isEmpty()) return QString();
        return QString::fromUtf8("  💬 ") + cut_chars(text, 400);
    }
    if (type == QLatin1String("final")) return QStringLiteral("  ✓ ") + qtr("tool.done");
    return QString();
}

}  // namespace zephra::ui
