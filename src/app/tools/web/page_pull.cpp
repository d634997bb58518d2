#include "app/tools/web/page_pull.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringDecoder>

#include <cctype>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "app/net/net_transport.h"
#include "app/utils/text.h"

namespace zephra::tools {

namespace {

// ---------------------------------------------------------------- fetching

std::mutex g_timeout_mutex;
std::optional<std::chrono::milliseconds> g_timeout_override;

std::chrono::milliseconds fetch_timeout() {
    std::lock_guard lock(g_timeout_mutex);
    return g_timeout_override ? *g_timeout_override : std::chrono::milliseconds(FETCH_TIMEOUT * 1000);
}

struct FetchFailure {
    enum class Kind { Timeout, Status, Other } kind;
    int status = 0;
    std::string message;
};

struct Page {
    std::string final_url;
    std::string content_type;
    std::string text;  // the body decoded to UTF-8
    bool cut = false;  // the body went past MAX_DOWNLOAD_BYTES and was cut there
};

// The body as text: the declared character set when the system knows it,
// else UTF-8; undecodable bytes become U+FFFD.
std::string decode_body(const std::string& body, const std::string& content_type) {
    const std::string charset = net::charset_of(content_type);
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        QStringDecoder decoder(charset.c_str());
        if (decoder.isValid()) {
            const QString text = decoder.decode(QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size())));
            return utils::to_valid_utf8(text.toStdString());
        }
    }
    return utils::to_valid_utf8(body);
}

std::string status_message(int status, const std::string& reason, const std::string& url) {
    const char* kind = status < 500 ? "Client error" : "Server error";
    std::string line = std::to_string(status);
    if (!reason.empty()) line += " " + reason;
    return std::string(kind) + " '" + line + "' for url '" + url + "'";
}

Page fetch(const std::string& url, std::chrono::milliseconds timeout) {
    net::TransportRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"User-Agent",
                    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                    "Chrome/130.0.0.0 Safari/537.36"},
                   {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                   {"Accept-Language", "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7"}};
    const double seconds = static_cast<double>(timeout.count()) / 1000.0;
    req.timeout = Timeout(seconds, 0, 0, 0);
    // One deadline for the whole request, so a server that sends slowly
    // cannot hold the call past it.
    req.deadline = seconds;
    req.max_redirects = MAX_REDIRECTS;
    req.decode_content = true;
    req.trust_env = true;

    HttpReply head;
    net::ReplyOrigin origin;
    std::string body;
    bool cut = false;
    try {
        net::perform_stream(
            req, [&](const HttpReply& h) { head = h; },
            [&](std::string_view piece) {
                const size_t room = MAX_DOWNLOAD_BYTES - body.size();
                if (piece.size() > room) {
                    body.append(piece.substr(0, room));
                    cut = true;
                    return;
                }
                body.append(piece);
            },
            [&] { return cut; }, &origin);
    } catch (const TransportError& e) {
        const bool timed_out = e.kind() == TransportError::Kind::ConnectTimeout ||
                               e.kind() == TransportError::Kind::ReadTimeout ||
                               e.kind() == TransportError::Kind::WriteTimeout;
        throw FetchFailure{timed_out ? FetchFailure::Kind::Timeout : FetchFailure::Kind::Other, 0, e.what()};
    }
    const std::string final_url = origin.url.empty() ? url : origin.url;
    if (head.status >= 400 && head.status <= 599)
        throw FetchFailure{FetchFailure::Kind::Status, head.status,
                           status_message(head.status, origin.reason, final_url)};
    Page page;
    page.final_url = final_url;
    page.content_type = head.header("content-type");
    page.text = decode_body(body, page.content_type);
    page.cut = cut;
    return page;
}

// ---------------------------------------------------------------- HTML to text

// White space as the rest of the program trims it (utils::is_unicode_space).
#define ZEPHRA_WS R"(\t\n\x{0B}\f\r\x{1C}-\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

struct Step {
    QRegularExpression re;
    QString replacement;
};

const std::vector<Step>& tag_steps() {
    using RE = QRegularExpression;
    const auto base = RE::UseUnicodePropertiesOption;
    const auto ci = base | RE::CaseInsensitiveOption;
    const auto ci_all = ci | RE::DotMatchesEverythingOption;
    static const std::vector<Step> steps = {
        {RE(QStringLiteral(R"(<script[^>]*>.*?</script>)"), ci_all), QString()},
        {RE(QStringLiteral(R"(<style[^>]*>.*?</style>)"), ci_all), QString()},
        {RE(QStringLiteral(R"(<!--.*?-->)"), base | RE::DotMatchesEverythingOption), QString()},
        {RE(QStringLiteral("<br[" ZEPHRA_WS "]*/?>"), ci), QStringLiteral("\n")},
        {RE(QStringLiteral(R"(</?p[^>]*>)"), ci), QStringLiteral("\n")},
        {RE(QStringLiteral(R"(</?div[^>]*>)"), ci), QStringLiteral("\n")},
        {RE(QStringLiteral(R"(</?li[^>]*>)"), ci), QStringLiteral("\n- ")},
        {RE(QStringLiteral(R"(<h[1-6][^>]*>(.*?)</h[1-6]>)"), ci_all), QStringLiteral("\n## \\1\n")},
        {RE(QStringLiteral(R"(<a[^>]+href=["']([^"']+)["'][^>]*>(.*?)</a>)"), ci_all), QStringLiteral("\\2 (\\1)")},
        {RE(QStringLiteral(R"(<td[^>]*>)"), ci), QStringLiteral(" | ")},
        {RE(QStringLiteral(R"(<tr[^>]*>)"), ci), QStringLiteral("\n")},
        {RE(QStringLiteral(R"(<[^>]+>)"), base), QString()},
    };
    return steps;
}

const QRegularExpression& blanks_re() {
    static const QRegularExpression re(QStringLiteral(R"([ \t]+)"));
    return re;
}

const QRegularExpression& blank_lines_re() {
    static const QRegularExpression re(QStringLiteral("\n[" ZEPHRA_WS "]*\n(?:[" ZEPHRA_WS "]*\n)+"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}
#undef ZEPHRA_WS

bool is_hex(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

void append_code_point(QString& out, char32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // no character of its own
    out += QString::fromUcs4(&cp, 1);
}

[[noreturn]] void out_of_range(const QString& reference) {
    throw std::runtime_error("character reference out of range: " + reference.toStdString());
}

// One left-to-right scan; text produced by a replacement is not read again.
QString decode_references(const QString& text) {
    static const std::pair<QLatin1String, QChar> named[] = {
        {QLatin1String("&nbsp;"), QLatin1Char(' ')}, {QLatin1String("&amp;"), QLatin1Char('&')},
        {QLatin1String("&lt;"), QLatin1Char('<')},   {QLatin1String("&gt;"), QLatin1Char('>')},
        {QLatin1String("&quot;"), QLatin1Char('"')}, {QLatin1String("&#39;"), QLatin1Char('\'')},
        {QLatin1String("&apos;"), QLatin1Char('\'')},
    };
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype amp = text.indexOf(QLatin1Char('&'), i);
        if (amp < 0) {
            out += QStringView(text).mid(i);
            break;
        }
        out += QStringView(text).mid(i, amp - i);
        i = amp;
        bool done = false;
        for (const auto& [name, ch] : named) {
            if (QStringView(text).mid(i).startsWith(name)) {
                out += ch;
                i += name.size();
                done = true;
                break;
            }
        }
        if (done) continue;
        if (i + 2 < n && text[i + 1] == QLatin1Char('#')) {
            const bool hex = text[i + 2] == QLatin1Char('x');
            qsizetype j = i + (hex ? 3 : 2);
            char32_t value = 0;
            bool too_big = false;
            const qsizetype digits_start = j;
            // Decimal digits of any script count, as with Unicode-aware \d.
            while (j < n && (hex ? is_hex(text[j]) : text[j].isDigit())) {
                const int d = hex ? QString(text[j]).toInt(nullptr, 16) : text[j].digitValue();
                if (!too_big) {
                    value = value * (hex ? 16 : 10) + static_cast<char32_t>(d);
                    if (value > 0x10FFFF) too_big = true;
                }
                ++j;
            }
            if (j > digits_start && j < n && text[j] == QLatin1Char(';')) {
                if (too_big) out_of_range(text.mid(i, j - i + 1));
                append_code_point(out, value);
                i = j + 1;
                continue;
            }
        }
        out += QLatin1Char('&');
        ++i;
    }
    return out;
}

}  // namespace

namespace page_pull_detail {
void set_fetch_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout) {
    std::lock_guard lock(g_timeout_mutex);
    g_timeout_override = timeout;
}
}  // namespace page_pull_detail

std::string _html_to_text(const std::string& html) {
    QString text = QString::fromStdString(html);
    for (const Step& step : tag_steps()) text.replace(step.re, step.replacement);
    text = decode_references(text);
    text.replace(blanks_re(), QStringLiteral(" "));
    text.replace(blank_lines_re(), QStringLiteral("\n\n"));
    return utils::trim(text.toStdString());
}

std::string PagePullTool::description() const {
    return "Fetch the content of a web page and return it as readable text.\n"
           "- Use this to read articles, documentation, web pages, etc.\n"
           "- Returns the page content converted from HTML to plain text.\n"
           "- Useful when you need to examine the actual content of a URL.\n"
           "- Do NOT use this for APIs that return JSON \u2014 use shell_run with curl instead.\n"
           "- Some sites may block requests (403/captcha). If that happens, inform the user.";
}

Json PagePullTool::input_schema() const {
    Json url = Json::object();
    url["type"] = "string";
    url["description"] = "The URL to fetch.";
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json{{"url", std::move(url)}};
    schema["required"] = Json::array({"url"});
    return schema;
}

ToolResult PagePullTool::execute(const Json& input_data, SharedToolState* shared_state) {
    std::string url = utils::trim(text_arg(input_data, "url"));
    if (url.empty()) return failed_call(shared_state, "Error: url is required");
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) url = "https://" + url;

    const std::chrono::milliseconds timeout = fetch_timeout();
    Page page;
    try {
        page = fetch(url, timeout);
    } catch (const FetchFailure& f) {
        switch (f.kind) {
        case FetchFailure::Kind::Timeout:
            return failed_call(shared_state, "Error: Request timed out after " + seconds_text(static_cast<double>(timeout.count()) / 1000.0) +
                   "s");
        case FetchFailure::Kind::Status:
            return failed_call(shared_state, "Error: HTTP " + std::to_string(f.status) + " \u2014 " + f.message);
        case FetchFailure::Kind::Other:
            return failed_call(shared_state, "Error: " + f.message);
        }
    }

    if (page.content_type.find("application/json") != std::string::npos)
        return "[JSON response from " + page.final_url + "]\n" + utils::cut_code_points(page.text, MAX_CONTENT_LENGTH);
    if (page.content_type.find("text/plain") != std::string::npos)
        return "[Text from " + page.final_url + "]\n" + utils::cut_code_points(page.text, MAX_CONTENT_LENGTH);

    std::string text = _html_to_text(page.text);
    if (utils::count_code_points(text) > MAX_CONTENT_LENGTH) {
        text = utils::cut_code_points(text, MAX_CONTENT_LENGTH) + "\n\n[Content truncated]";
    } else if (page.cut) {
        // The page itself was longer than what was downloaded.
        text += "\n\n[Content truncated]";
    }
    return "[Page: " + page.final_url + "]\n\n" + text;
}

}  // namespace zephra::tools

ZEPHRA_TOOL_MODULE(page_pull, zephra::tools::PagePullTool)
