// The single-action call syntax of the UI-TARS families: one call such as
// click(start_box='(10,20)') read into its name and arguments.

#include "app/agents/uitars/move_reader.h"
#include "app/agents/uitars/move_reader_p.h"
#include "app/agents/uitars/py_literal.h"
#include "app/utils/json_object_builder.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cctype>

namespace zephra::agents::uitars {

using move_text::is_quote;
using move_text::qs;
using move_text::rx;
using move_text::ss;

namespace {

// Splits at commas outside brackets and quotes. A backslash inside a quoted
// text escapes the next character. `unterminated` tells whether the text
// ended inside a quote.
std::vector<std::string> split_args(std::string_view s, bool& unterminated) {
    std::vector<std::string> out;
    std::string buf;
    int depth = 0;
    char quote = 0;
    auto finish = [&] {
        std::string piece = utils::trim(buf);
        if (!piece.empty()) out.push_back(std::move(piece));
        buf.clear();
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            buf += c;
            if (c == '\\' && i + 1 < s.size()) {
                buf += s[++i];
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (is_quote(c)) {
            quote = c;
            buf += c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
            buf += c;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
            buf += c;
        } else if (c == ',' && depth == 0) {
            finish();
        } else {
            buf += c;
        }
    }
    finish();
    unterminated = quote != 0;
    return out;
}

// Repair for an argument list with a quote that never closes (a model that
// wrote an apostrophe without its backslash): split only where a comma is
// followed by a keyword and "=".
std::vector<std::string> split_at_keywords(std::string_view s) {
    static const QRegularExpression kw = rx(R"(,\s*[A-Za-z_]\w*\s*=(?!=))");
    const QString text = qs(s);
    std::vector<std::string> out;
    qsizetype from = 0;
    auto it = kw.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        std::string piece = utils::trim(ss(text.mid(from, m.capturedStart() - from)));
        if (!piece.empty()) out.push_back(std::move(piece));
        from = m.capturedStart() + 1;
    }
    std::string piece = utils::trim(ss(text.mid(from)));
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

// Position of the first "=" outside quotes, npos when none.
size_t first_equals(std::string_view s, bool mind_quotes) {
    char quote = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (!mind_quotes) {
            if (c == '=') return i;
            continue;
        }
        if (quote) {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (is_quote(c)) {
            quote = c;
        } else if (c == '=') {
            return i;
        }
    }
    return std::string_view::npos;
}

// The escapes the UI-TARS prompt teaches inside a quoted content.
std::string decode_taught_escapes(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char e = s[i + 1];
            if (e == '\\' || e == '\'' || e == '"') {
                out += e;
                ++i;
                continue;
            }
            if (e == 'n') {
                out += '\n';
                ++i;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// An argument value as text: a well-formed quoted text decoded like a
// literal; a quoted text that does not parse (an unescaped quote inside, or
// no closing quote) repaired by taking what lies inside its outer quotes;
// anything else trimmed.
std::string decode_value(std::string_view v) {
    const std::string t = utils::trim(v);
    if (t.empty()) return t;
    if (auto lit = read_literal(t); lit && lit->is_string()) return lit->get<std::string>();
    if (!is_quote(t[0])) return t;
    std::string inner = t.substr(1);
    if (!inner.empty() && inner.back() == t[0]) inner.pop_back();
    return decode_taught_escapes(inner);
}

// Keyword renames (start_point=, end_point=, point=) outside quoted texts.
std::string rename_point_keywords(std::string_view s) {
    static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
        {"start_point=", "start_box="}, {"end_point=", "end_box="}, {"point=", "start_box="}};
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (quote) {
            out += c;
            if (c == '\\' && i + 1 < s.size()) {
                out += s[i + 1];
                i += 2;
                continue;
            }
            if (c == quote) quote = 0;
            ++i;
            continue;
        }
        if (is_quote(c)) {
            quote = c;
            out += c;
            ++i;
            continue;
        }
        bool renamed = false;
        const bool word_before = i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_');
        if (!word_before) {
            for (const auto& [from, to] : kRenames) {
                if (s.substr(i, from.size()) == from) {
                    out += to;
                    i += from.size();
                    renamed = true;
                    break;
                }
            }
        }
        if (!renamed) {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> _split_top_level_args(std::string_view args_str) {
    bool unterminated = false;
    return split_args(args_str, unterminated);
}

std::string _strip_box_tokens(std::string_view s) {
    QString t = qs(s);
    t.remove(QStringLiteral("<|box_start|>"));
    t.remove(QStringLiteral("<|box_end|>"));
    static const QRegularExpression bbox = rx(R"(<bbox>(\d+)\s+(\d+)\s+(\d+)\s+(\d+)</bbox>)");
    static const QRegularExpression point = rx(R"(<point>(\d+)\s+(\d+)</point>)");
    t.replace(bbox, QStringLiteral("(\\1,\\2,\\3,\\4)"));
    t.replace(point, QStringLiteral("(\\1,\\2)"));
    return ss(t);
}

std::string _unquote(std::string_view v) { return utils::unquote(v); }

Json _try_literal(std::string_view v) {
    if (auto lit = read_literal(v)) return *lit;
    return _unquote(v);
}

std::optional<CallRecord> _parse_single_action(std::string_view action_str) {
    std::string s = _strip_box_tokens(utils::trim(action_str));
    s = rename_point_keywords(s);

    static const QRegularExpression call = rx(R"(^(\w+)\s*\((.*)\)\s*$)", QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression bare = rx(R"(^(\w+)\s*$)");
    const QString text = qs(s);
    const auto m = call.match(text);
    if (!m.hasMatch()) {
        const auto b = bare.match(text);
        if (b.hasMatch()) return CallRecord{ss(b.captured(1)), Json::object(), std::string(action_str)};
        return std::nullopt;
    }
    CallRecord rec{ss(m.captured(1)), Json::object(), std::string(action_str)};
    const std::string inner = ss(m.captured(2));

    bool unterminated = false;
    std::vector<std::string> pieces = split_args(inner, unterminated);
    if (unterminated) pieces = split_at_keywords(inner);
    // The positional pieces are gathered apart and stored under "_pos" at the
    // end, so a keyword spelled "_pos" never mixes into the list: the list
    // takes the key when there is any positional piece, the keyword's value
    // only when there is none. The key keeps the place where it first came.
    // The keywords are gathered by the builder: a reply may spell out
    // thousands of them, and the record's own lookups scan its members.
    utils::JsonObjectBuilder args;
    bool pos_placed = false;
    Json positional = Json::array();
    for (const std::string& piece : pieces) {
        const size_t eq = first_equals(piece, !unterminated);
        if (eq != std::string::npos) {
            std::string key = utils::trim(std::string_view(piece).substr(0, eq));
            const std::string value = utils::trim(std::string_view(piece).substr(eq + 1));
            pos_placed = pos_placed || key == "_pos";
            if (!value.empty() && (value[0] == '[' || value[0] == '{'))
                args.set(std::move(key), _try_literal(value));
            else
                args.set(std::move(key), decode_value(value));
        } else {
            if (!pos_placed) args.set("_pos", nullptr);
            pos_placed = true;
            positional.push_back(decode_value(piece));
        }
    }
    if (!positional.empty()) args.set("_pos", std::move(positional));
    rec.args = args.take();

    static const std::vector<std::string> kClickLike = {"click",        "double_click", "triple_click", "right_click",
                                                        "middle_click", "left_double",  "right_single", "left_click",
                                                        "left_single",  "mouse_move",   "hover"};
    const bool click_like = std::find(kClickLike.begin(), kClickLike.end(), rec.function) != kClickLike.end();
    if (click_like && !rec.args.contains("start_box") && !rec.args.contains("path") &&
        !(rec.args.contains("x") && rec.args.contains("y"))) {
        static const QRegularExpression ints = rx(R"(-?\d+)");
        std::vector<double> found;
        auto it = ints.globalMatch(qs(inner));
        while (it.hasNext() && found.size() < 2) {
            const std::string t = ss(it.next().captured(0));
            if (auto v = parse_number_text(t)) found.push_back(*v);
        }
        if (found.size() >= 2) {
            rec.args["x"] = found[0];
            rec.args["y"] = found[1];
        }
    }
    return rec;
}

}  // namespace zephra::agents::uitars
