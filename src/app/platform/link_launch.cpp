#include "app/platform/link_launch.h"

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

// One word of a command line as the POSIX shell reads it: `raw` is the text
// as written, `value` what the program would receive.
struct ShellWord {
    QString raw;
    QString value;
};

bool is_word_break(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

// Characters that make the shell do more than pass words to one program
// (sequencing, pipes, redirections, substitutions, sub-shells, comments).
bool is_shell_operator(QChar c) {
    switch (c.unicode()) {
    case ';': case '&': case '|': case '<': case '>': case '(': case ')':
    case '$': case '`': case '\n': case '\r':
        return true;
    default:
        return false;
    }
}

// Splits a command line into words when it is one plain command: words of
// ordinary characters, single- and double-quoted parts and backslash escapes,
// and nothing the shell would expand, run or redirect. Nothing when it holds
// anything else.
std::optional<std::vector<ShellWord>> split_shell_words(const QString& text) {
    std::vector<ShellWord> words;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (true) {
        while (i < n && is_word_break(text[i])) ++i;
        if (i >= n) break;
        if (text[i] == QLatin1Char('#')) return std::nullopt;  // a comment hides the rest
        ShellWord w;
        const qsizetype start = i;
        while (i < n && !is_word_break(text[i])) {
            const QChar c = text[i];
            if (c == QLatin1Char('\'')) {
                const qsizetype close = text.indexOf(QLatin1Char('\''), i + 1);
                if (close < 0) return std::nullopt;
                w.value += text.mid(i + 1, close - i - 1);
                i = close + 1;
            } else if (c == QLatin1Char('"')) {
                ++i;
                bool closed = false;
                while (i < n) {
                    const QChar d = text[i];
                    if (d == QLatin1Char('"')) {
                        closed = true;
                        ++i;
                        break;
                    }
                    if (d == QLatin1Char('$') || d == QLatin1Char('`')) return std::nullopt;
                    if (d == QLatin1Char('\\') && i + 1 < n) {
                        const QChar e = text[i + 1];
                        if (e == QLatin1Char('\n')) return std::nullopt;
                        if (e == QLatin1Char('$') || e == QLatin1Char('`') || e == QLatin1Char('"') ||
                            e == QLatin1Char('\\')) {
                            w.value += e;
                            i += 2;
                            continue;
                        }
                    }
                    w.value += d;
                    ++i;
                }
                if (!closed) return std::nullopt;
            } else if (c == QLatin1Char('\\')) {
                if (i + 1 >= n || text[i + 1] == QLatin1Char('\n')) return std::nullopt;
                w.value += text[i + 1];
                i += 2;
            } else if (is_shell_operator(c)) {
                return std::nullopt;
            } else {
                w.value += c;
                ++i;
            }
        }
        w.raw = text.mid(start, i - start);
        words.push_back(std::move(w));
    }
    return words;
}

// The program names that open a page; a name may go on after a hyphen or a
// dot (firefox-esr, open.exe), as the opener pattern's word boundary allows.
const QRegularExpression& opener_word() {
    static const QRegularExpression re(
        QStringLiteral(R"(^(?:open|start|xdg-open|google-chrome(?:-stable)?|chromium(?:-browser)?|firefox|microsoft-edge)(?:[-.][A-Za-z0-9._-]*)?$)"),
        kPatternOptions);
    return re;
}

const QRegularExpression& option_word() {
    static const QRegularExpression re(QStringLiteral(R"(^--?[A-Za-z0-9][A-Za-z0-9_.=:,/+-]*$)"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression& address_word() {
    static const QRegularExpression re(QStringLiteral(R"(^https?://[^\s"']+$)"), kPatternOptions);
    return re;
}

// The one address that `words` (a browser opener with options) opens, or
// nothing when the words are anything more.
std::optional<std::string> sole_address_of_opener(const std::vector<ShellWord>& words) {
    const QString& command = words.front().raw;
    if (!opener_word().match(command).hasMatch()) return std::nullopt;
    const bool is_open = command.compare(QLatin1String("open"), Qt::CaseInsensitive) == 0;
    const bool is_start = command.compare(QLatin1String("start"), Qt::CaseInsensitive) == 0;
    static const QStringList start_browsers = {QStringLiteral("chrome"), QStringLiteral("msedge"),
                                               QStringLiteral("firefox"), QStringLiteral("iexplore")};
    std::optional<QString> address;
    for (std::size_t k = 1; k < words.size(); ++k) {
        const ShellWord& w = words[k];
        if (address_word().match(w.value).hasMatch()) {
            if (address) return std::nullopt;  // two addresses
            address = w.value;
            continue;
        }
        if (is_open && w.raw == QLatin1String("-a") && k + 1 < words.size()) {
            ++k;  // the application named after -a
            continue;
        }
        if (is_start && !address) {
            // start's own forms: /min and the like, an empty window title,
            // a browser's name.
            static const QRegularExpression switch_word(QStringLiteral("^/[A-Za-z]+$"));
            if (switch_word.match(w.raw).hasMatch()) continue;
            if (w.value.trimmed().isEmpty() && !w.raw.isEmpty()) continue;
            if (start_browsers.contains(w.value, Qt::CaseInsensitive)) continue;
        }
        if (option_word().match(w.raw).hasMatch()) continue;
        return std::nullopt;
    }
    if (!address) return std::nullopt;
    return normalize_http_url(address->toStdString());
}

// "cd", optionally "/d", and one folder: nothing else.
bool is_plain_directory_change(const QString& segment) {
    const auto words = split_shell_words(segment);
    if (!words || words->empty()) return false;
    if (words->front().raw.compare(QLatin1String("cd"), Qt::CaseInsensitive) != 0) return false;
    std::size_t k = 1;
    if (k < words->size() && (*words)[k].raw.compare(QLatin1String("/d"), Qt::CaseInsensitive) == 0 &&
        words->size() == 3)
        ++k;
    return words->size() == k + 1;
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
    if (!http_in_text().match(text).hasMatch()) return std::nullopt;
    // The segment is handed over only when it is nothing but the opener, its
    // options and one address: anything else in it (a second command after
    // ";", a pipe, a redirection, a substitution) must run as written.
    const auto words = split_shell_words(text);
    if (!words || words->empty()) return std::nullopt;
    return sole_address_of_opener(*words);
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
        if (directory_change().match(seg).hasMatch()) {
            // Skipped only when it changes the directory and does nothing else.
            if (!is_plain_directory_change(seg)) return std::nullopt;
            continue;
        }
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
