#include "app/agents/uitars/move_reader.h"

#include "app/agents/uitars/py_literal.h"
#include "app/utils/numfmt.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zephra::agents::uitars {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string ss(const QString& s) { return s.toStdString(); }

QRegularExpression rx(const char* pattern, QRegularExpression::PatternOptions extra = {}) {
    return QRegularExpression(QString::fromUtf8(pattern), QRegularExpression::UseUnicodePropertiesOption | extra);
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

std::int64_t round_even(double v) { return utils::round_half_even_to_int(v); }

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

bool screen_known(const std::optional<ScreenContext>& s) { return s.has_value(); }

std::optional<double> float_of(const Json& v) { return number_of(v); }

// A path point's coordinate; unreadable values end the parse.
double path_number(const Json& point, const char* key) {
    if (!point.is_object() || !point.contains(key)) throw std::invalid_argument(std::string("path point has no ") + key);
    auto v = float_of(point.at(key));
    if (!v) throw std::invalid_argument("path point " + std::string(key) + " is not a number: " + display_form(point.at(key)));
    return *v;
}

bool nonfinite_word(std::string_view s) {
    std::string t = ss(qs(utils::trim(s)).toLower());
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.erase(0, 1);
    return t == "inf" || t == "infinity" || t == "nan";
}

Json point_json(const std::optional<ScreenPoint>& p) {
    if (!p) return nullptr;
    return Json::array({p->x, p->y});
}

}  // namespace

Json GuiAction::to_json() const {
    Json j = Json::object();
    j["thought"] = thought;
    j["action_type"] = action_type;
    j["action_inputs"] = action_inputs;
    j["start_coords"] = point_json(start_coords);
    j["end_coords"] = point_json(end_coords);
    j["raw"] = raw;
    return j;
}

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
    for (const std::string& piece : pieces) {
        const size_t eq = first_equals(piece, !unterminated);
        if (eq != std::string::npos) {
            const std::string key = utils::trim(std::string_view(piece).substr(0, eq));
            const std::string value = utils::trim(std::string_view(piece).substr(eq + 1));
            if (!value.empty() && (value[0] == '[' || value[0] == '{'))
                rec.args[key] = _try_literal(value);
            else
                rec.args[key] = decode_value(value);
        } else {
            if (!rec.args.contains("_pos")) rec.args["_pos"] = Json::array();
            rec.args["_pos"].push_back(decode_value(piece));
        }
    }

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

std::optional<std::array<double, 4>> _parse_box(const Json& box) {
    std::vector<double> nums;
    if (box.is_array()) {
        for (const Json& e : box) {
            auto v = number_of(e);
            if (!v) {
                // inf and nan are unreadable (never clamped onto the screen edge)
                if (e.is_number() || (e.is_string() && nonfinite_word(e.get_ref<const std::string&>())))
                    return std::nullopt;
                throw std::invalid_argument("could not convert to float: " + display_form(e));
            }
            nums.push_back(*v);
        }
    } else {
        std::string t = utils::trim(text_of(box));
        size_t b = 0, e = t.size();
        auto bracket = [](char c) { return c == '(' || c == ')' || c == '[' || c == ']'; };
        while (b < e && bracket(t[b])) ++b;
        while (e > b && bracket(t[e - 1])) --e;
        t = t.substr(b, e - b);
        if (t.empty()) return std::nullopt;
        size_t start = 0;
        for (;;) {
            const size_t comma = t.find(',', start);
            const std::string piece = utils::trim(std::string_view(t).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!piece.empty()) {
                auto v = parse_number_text(piece);
                if (!v) return std::nullopt;
                nums.push_back(*v);
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (nums.size() == 2) return std::array<double, 4>{nums[0], nums[1], nums[0], nums[1]};
    if (nums.size() == 4) return std::array<double, 4>{nums[0], nums[1], nums[2], nums[3]};
    return std::nullopt;
}

namespace {

std::int64_t scaled_side(double side, double scale_factor) {
    return std::max<std::int64_t>(1, round_even(side * scale_factor));
}

double clamp01(double v) {
    if (std::isnan(v)) return 1.0;
    return std::clamp(v, 0.0, 1.0);
}

std::int64_t to_pixel(double fraction, std::int64_t side) {
    return std::min(side - 1, std::max<std::int64_t>(0, round_even(clamp01(fraction) * static_cast<double>(side))));
}

}  // namespace

ScreenPoint _coords_to_screen(double x, double y, std::pair<double, double> factors, const ScreenContext& screen,
                              double scale_factor) {
    if (factors.first == 0 || factors.second == 0) throw std::domain_error("float division by zero");
    const double nx = x / factors.first;
    const double ny = y / factors.second;
    const std::int64_t sw = scaled_side(screen.width, scale_factor);
    const std::int64_t sh = scaled_side(screen.height, scale_factor);
    return {to_pixel(nx, sw), to_pixel(ny, sh)};
}

// --- dict-literal grammar ---------------------------------------------------

std::vector<GuiAction> _showui_to_canonical(const Json& d, const std::optional<ScreenContext>& screen_context,
                                            double scale_factor) {
    if (!d.is_object()) throw std::invalid_argument("_showui_to_canonical: d must be a map");
    auto get = [&](const char* key) -> Json { return d.contains(key) ? d.at(key) : Json(nullptr); };
    const Json action = get("action");
    const Json value = get("value");
    const Json position = get("position");
    const std::string raw = display_form(d);
    const std::string act =
        utils::json_truthy(action) ? ss(qs(utils::trim(text_of(action))).toLower()) : std::string();

    auto pt = [&](const Json& p) -> std::optional<ScreenPoint> {
        if (!p.is_array() || p.size() < 2) return std::nullopt;
        auto x = number_of(p[0]);
        auto y = number_of(p[1]);
        if (!x || !y) return std::nullopt;
        if (!screen_context) return std::nullopt;
        const double px = *x * screen_context->width * scale_factor;
        const double py = *y * screen_context->height * scale_factor;
        if (!std::isfinite(px) || !std::isfinite(py)) return std::nullopt;
        return ScreenPoint{round_even(px), round_even(py)};
    };
    auto is_xy = [](const Json& p) { return p.is_array() && p.size() == 2 && !p[0].is_array(); };
    auto is_xyxy = [](const Json& p) { return p.is_array() && p.size() == 2 && p[0].is_array() && p[1].is_array(); };
    auto mk = [&](std::string type, Json inputs = Json::object(), std::optional<ScreenPoint> start = std::nullopt,
                  std::optional<ScreenPoint> end = std::nullopt) {
        GuiAction a;
        a.action_type = std::move(type);
        a.action_inputs = inputs.is_object() && !inputs.empty() ? std::move(inputs) : Json::object();
        a.start_coords = start;
        a.end_coords = end;
        a.raw = raw;
        return a;
    };
    auto point = [&]() -> std::optional<ScreenPoint> { return is_xy(position) ? pt(position) : std::nullopt; };
    auto pair = [&]() -> std::optional<std::pair<ScreenPoint, ScreenPoint>> {
        if (!is_xyxy(position)) return std::nullopt;
        auto a = pt(position[0]);
        auto b = pt(position[1]);
        if (!a || !b) return std::nullopt;
        return std::make_pair(*a, *b);
    };

    std::vector<GuiAction> out;
    if (act == "click" || act == "tap" || act == "select") {
        if (auto p = point()) out.push_back(mk("click", {}, p));
    } else if (act == "hover") {
        if (auto p = point()) out.push_back(mk("mouse_move", {}, p));
    } else if (act == "input" || act == "type") {
        if (auto p = point()) out.push_back(mk("click", {}, p));
        const std::string text = value.is_null() ? std::string() : text_of(value);
        if (!text.empty()) out.push_back(mk("type", Json{{"content", text}}));
    } else if (act == "enter") {
        out.push_back(mk("hotkey", Json{{"key", "enter"}}));
    } else if (act == "scroll") {
        std::string dir = utils::json_truthy(value) ? ss(qs(utils::trim(text_of(value))).toLower()) : "down";
        if (dir != "up" && dir != "down" && dir != "left" && dir != "right") dir = "down";
        out.push_back(mk("scroll", Json{{"direction", dir}}, point()));
    } else if (act == "select_text" || act == "swipe") {
        if (auto pr = pair()) out.push_back(mk("drag", {}, pr->first, pr->second));
    } else if (act == "copy") {
        out.push_back(mk("hotkey", Json{{"key", "cmd c"}}));
    } else if (act == "answer") {
        out.push_back(mk("finished", Json{{"content", utils::json_truthy(value) ? text_of(value) : std::string()}}));
    } else if (act == "terminate" || act == "done" || act == "status_task_complete") {
        out.push_back(mk("finished"));
    }
    return out;
}

std::vector<GuiAction> _parse_dict_literal(std::string_view text, const std::optional<ScreenContext>& screen_context,
                                           double scale_factor) {
    const size_t i = text.find('{');
    const size_t j = text.rfind('}');
    if (i == std::string_view::npos || j == std::string_view::npos || j < i) return {};
    const std::string span(text.substr(i, j - i + 1));
    std::optional<Json> value = read_literal("[" + span + "]");
    if (!value) {
        auto single = read_literal(span);
        if (!single) return {};
        value = Json::array({*single});
    }
    if (!value->is_array()) value = Json::array({*value});
    std::vector<GuiAction> out;
    for (const Json& element : *value) {
        if (!element.is_object()) continue;
        for (auto& a : _showui_to_canonical(element, screen_context, scale_factor)) out.push_back(std::move(a));
    }
    return out;
}

// --- the parser -----------------------------------------------------------------

std::vector<GuiAction> parse_action_vlm(std::string_view text_in, const ModelProfile& profile,
                                        const std::optional<ScreenContext>& screen_context,
                                        const std::optional<ImageSize>& image_size, double scale_factor) {
    const std::string text = utils::trim(text_in);
    if (profile.dict_literal_grammar) return _parse_dict_literal(text, screen_context, scale_factor);

    std::pair<double, double> factors{1000.0, 1000.0};
    if (profile.coord_space == CoordSpace::SMART_RESIZE_V15) {
        if (!image_size) throw std::invalid_argument("SMART_RESIZE_V15 needs image_size");
        factors = {image_size->width, image_size->height};
    } else if (profile.coord_space == CoordSpace::ABSOLUTE_PIXEL) {
        if (!image_size) throw std::invalid_argument("ABSOLUTE_PIXEL needs image_size (raw screenshot dims)");
        factors = {image_size->width, image_size->height};
    }

    const QString qtext = qs(text);
    static const QRegularExpression thought_rx = rx("Thought:\\s*([\\s\\S]+?)(?=\\s*Action[:\xEF\xBC\x9A]|$)");
    static const QRegularExpression marker_rx = rx("Action[:\xEF\xBC\x9A]\\s*");
    static const QRegularExpression head_rx = rx(R"(^\w+\s*(\(|$))");
    static const QRegularExpression call_line_rx = rx(R"(^\w+\s*\()");

    std::string thought;
    if (const auto m = thought_rx.match(qtext); m.hasMatch()) thought = utils::trim(ss(m.captured(1)));

    const QStringList pieces = qtext.split(marker_rx);
    QString action_part;
    if (pieces.size() < 2) {
        action_part = qtext;
    } else {
        bool chosen = false;
        for (qsizetype k = 1; k < pieces.size(); ++k) {
            const std::string left = utils::trim_left(ss(pieces[k]));
            if (left.empty()) continue;
            const std::string first_line = utils::trim(left.substr(0, left.find('\n')));
            if (head_rx.match(qs(first_line)).hasMatch()) {
                action_part = pieces[k];
                chosen = true;
                break;
            }
        }
        if (!chosen) action_part = pieces[1];
    }

    std::vector<std::string> action_texts;
    {
        const std::string part = ss(action_part);
        size_t start = 0;
        for (;;) {
            const size_t at = part.find("\n\n", start);
            std::string piece = utils::trim(part.substr(start, at == std::string::npos ? std::string::npos : at - start));
            if (!piece.empty()) action_texts.push_back(std::move(piece));
            if (at == std::string::npos) break;
            start = at + 2;
        }
        if (action_texts.size() == 1 && action_texts[0].find('\n') != std::string::npos) {
            std::vector<std::string> lines;
            size_t from = 0;
            const std::string& only = action_texts[0];
            for (;;) {
                const size_t nl = only.find('\n', from);
                std::string line = utils::trim(only.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
                if (!line.empty()) lines.push_back(std::move(line));
                if (nl == std::string::npos) break;
                from = nl + 1;
            }
            const bool all_calls = std::all_of(lines.begin(), lines.end(), [](const std::string& l) {
                return call_line_rx.match(qs(l)).hasMatch();
            });
            if (all_calls) action_texts = std::move(lines);
        }
    }

    std::vector<GuiAction> out;
    for (const std::string& action_text : action_texts) {
        auto parsed = _parse_single_action(action_text);
        if (!parsed) continue;
        Json& args = parsed->args;
        GuiAction rec;
        rec.thought = thought;
        rec.action_type = profile.alias(parsed->function);
        Json inputs = Json::object();

        // Positional point.
        if (args.contains("_pos") && !args.contains("start_box") && !args.contains("x") && args["_pos"].size() >= 2) {
            if (auto x = float_of(args["_pos"][0])) {
                args["x"] = *x;
                if (auto y = float_of(args["_pos"][1])) args["y"] = *y;
            }
        }

        const bool has_boxes = args.contains("start_box") || args.contains("end_box");
        if (has_boxes) {
            for (const char* key : {"start_box", "end_box"}) {
                if (!args.contains(key)) continue;
                auto box = _parse_box(args[key]);
                if (!box) {
                    inputs[key] = args[key];
                    continue;
                }
                if (factors.first == 0 || factors.second == 0) throw std::domain_error("float division by zero");
                const double x1 = (*box)[0] / factors.first, y1 = (*box)[1] / factors.second;
                const double x2 = (*box)[2] / factors.first, y2 = (*box)[3] / factors.second;
                inputs[key] = Json::array({x1, y1, x2, y2});
                if (!screen_known(screen_context)) continue;
                const std::int64_t W = scaled_side(screen_context->width, scale_factor);
                const std::int64_t H = scaled_side(screen_context->height, scale_factor);
                const ScreenPoint p{to_pixel((x1 + x2) / 2, W), to_pixel((y1 + y2) / 2, H)};
                (std::string_view(key) == "start_box" ? rec.start_coords : rec.end_coords) = p;
            }
        } else if (args.contains("x") && args.contains("y")) {
            auto x = float_of(args["x"]);
            auto y = float_of(args["y"]);
            if (x && y && screen_known(screen_context))
                rec.start_coords = _coords_to_screen(*x, *y, factors, *screen_context, scale_factor);
        }

        if (args.contains("path") && args["path"].is_array() && !args["path"].empty()) {
            const Json& path = args["path"];
            if (screen_known(screen_context) && path[0].is_object() && path[0].contains("x")) {
                auto convert = [&](const Json& p) {
                    return _coords_to_screen(path_number(p, "x"), path_number(p, "y"), factors, *screen_context,
                                             scale_factor);
                };
                rec.start_coords = convert(path[0]);
                rec.end_coords = convert(path.back());
                for (const Json& p : path)
                    if (p.is_object() && p.contains("x") && p.contains("y")) rec.path_coords.push_back(convert(p));
            }
            inputs["path"] = path;
        }

        for (const auto& [name, value] : args.items()) {
            if (name == "start_box" || name == "end_box" || name == "x" || name == "y" || name == "path" ||
                name == "_pos")
                continue;
            if (name == "keys" && value.is_array()) {
                std::string joined;
                for (const Json& k : value) joined += (joined.empty() ? "" : " ") + ss(qs(text_of(k)).toLower());
                inputs["key"] = joined;
            } else if (name == "key") {
                inputs["key"] = text_of(value);
            } else if (name == "content" || name == "text") {
                inputs["content"] = value;
            } else if (name == "direction") {
                inputs["direction"] = ss(qs(text_of(value)).toLower());
            } else if (name == "button") {
                inputs["button"] = text_of(value);
            } else {
                inputs[name] = value;
            }
        }

        if (rec.action_type == "scroll" && !inputs.contains("direction")) {
            auto amount = [&](const char* key) -> double {
                if (!inputs.contains(key)) return 0.0;
                const Json& v = inputs[key];
                if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return 0.0;
                auto n = float_of(v);
                if (!n) throw std::invalid_argument(std::string("could not convert ") + key + " to float: " + display_form(v));
                return *n;
            };
            const double sy = amount("scroll_y");
            const double sx = amount("scroll_x");
            if (std::abs(sy) >= std::abs(sx))
                inputs["direction"] = sy > 0 ? "down" : "up";
            else
                inputs["direction"] = sx > 0 ? "right" : "left";
        }

        rec.action_inputs = std::move(inputs);
        rec.raw = parsed->raw;
        out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace zephra::agents::uitars
