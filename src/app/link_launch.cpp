#include "app/link_launch.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <vector>

#include "app/platform/platform.h"

namespace zephra {

namespace {

constexpr auto kPatternOptions =
    QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;

const QRegularExpression& http_in_text() {
    static const QRegularExpression re(QStringLiteral(R"(https?://[^\s"'<>|&;]+)"), kPatternOptions);
    return re;
}

const QRegularExpression& browser_open_prefix() {
    static const QRegularExpression re(
        QStringLiteral(R"(^\s*(?:)"
                       R"(open(?:\s+-a\s+(?:"[^"]*"|'[^']*'|\S+))?)"
                       R"(|start(?:\s+/min)?(?:\s+""|\s+"\s+")?(?:\s+(?:chrome|msedge|firefox|iexplore))?)"
                       R"(|xdg-open)"
                       R"(|google-chrome|google-chrome-stable|chromium|chromium-browser|firefox|microsoft-edge)"
                       R"()\b)"),
        kPatternOptions);
    return re;
}

const QRegularExpression& directory_change() {
    static const QRegularExpression re(QStringLiteral(R"(^\s*cd(?:\s+/d)?\s+)"), kPatternOptions);
    return re;
}

const QRegularExpression& segment_separator() {
    static const QRegularExpression re(QStringLiteral(R"(\s*&&\s*)"), kPatternOptions);
    return re;
}

QString strip_quotes(QString s) {
    auto is_quote = [](QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); };
    qsizetype b = 0, e = s.size();
    while (b < e && is_quote(s[b])) ++b;
    while (e > b && is_quote(s[e - 1])) --e;
    return s.mid(b, e - b);
}

const char* system_label() {
#if defined(__APPLE__)
    return "macOS";
#elif defined(_WIN32)
    return "Windows";
#else
    return "system";
#endif
}

}  // namespace

std::string normalize_http_url(const std::string& url) {
    const QString text = strip_quotes(QString::fromStdString(url).trimmed());
    if (text.isEmpty()) return {};
    if (text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
        text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        return text.toStdString();
    }
    return "https://" + text.toStdString();
}

bool link_launch(const std::string& url) {
    const std::string normalized = normalize_http_url(url);
    if (normalized.empty()) return false;
    return platform::open_default_browser(normalized);
}

std::optional<std::string> _extract_url_from_shell_segment(const std::string& segment) {
    const QString text = QString::fromStdString(segment).trimmed();
    if (text.isEmpty()) return std::nullopt;
    if (!browser_open_prefix().match(text).hasMatch()) return std::nullopt;
    const auto m = http_in_text().match(text);
    if (!m.hasMatch()) return std::nullopt;
    return normalize_http_url(m.captured(0).toStdString());
}

std::optional<std::string> try_handle_link_launch_command(const std::string& command) {
    const QString text = QString::fromStdString(command).trimmed();
    if (text.isEmpty()) return std::nullopt;
    const QStringList segments = text.split(segment_separator());
    if (segments.size() == 1) {
        auto url = _extract_url_from_shell_segment(segments.front().toStdString());
        if (!url) return std::nullopt;
        return _format_open_result(*url);
    }
    std::vector<std::string> urls;
    for (const QString& raw : segments) {
        const QString seg = raw.trimmed();
        if (directory_change().match(seg).hasMatch()) continue;
        auto url = _extract_url_from_shell_segment(seg.toStdString());
        if (!url) return std::nullopt;
        urls.push_back(*url);
    }
    if (urls.size() != 1) return std::nullopt;
    return _format_open_result(urls.front());
}

std::string _format_open_result(const std::string& url) {
    if (!link_launch(url)) return "Error: could not open URL in default browser: " + url;
    return std::string("Opened in ") + system_label() + " default web browser: " + url;
}

}  // namespace zephra
