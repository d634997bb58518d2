#include "app/agents/uitars/move_reader.h"

#include "app/agents/uitars/move_reader_p.h"
#include "app/agents/uitars/py_literal.h"
#include "app/utils/json_object_builder.h"
#include "app/utils/text.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zephra::agents::uitars {

using move_text::qs;
using move_text::rx;
using move_text::scaled_side;
using move_text::ss;
using move_text::to_pixel;

namespace {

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

ScreenPoint _coords_to_screen(double x, double y, std::pair<double, double> factors, const ScreenContext& screen,
                              double scale_factor) {
    if (factors.first == 0 || factors.second == 0) throw std::domain_error("float division by zero");
    const double nx = x / factors.first;
    const double ny = y / factors.second;
    const std::int64_t sw = scaled_side(screen.width, scale_factor);
    const std::int64_t sh = scaled_side(screen.height, scale_factor);
    return {to_pixel(nx, sw), to_pixel(ny, sh)};
}

// --- the parser -----------------------------------------------------------------

namespace {

// What turns a model coordinate into a screen point: the divisors of the
// profile's coordinate space and the screen, when known.
struct Placement {
    std::pair<double, double> factors{1000.0, 1000.0};
    const std::optional<ScreenContext>& screen;
    double scale_factor = 1.0;
};

std::pair<double, double> coordinate_factors(const ModelProfile& profile, const std::optional<ImageSize>& image_size) {
    if (profile.coord_space == CoordSpace::SMART_RESIZE_V15) {
        if (!image_size) throw std::invalid_argument("SMART_RESIZE_V15 needs image_size");
        return {image_size->width, image_size->height};
    }
    if (profile.coord_space == CoordSpace::ABSOLUTE_PIXEL) {
        if (!image_size) throw std::invalid_argument("ABSOLUTE_PIXEL needs image_size (raw screenshot dims)");
        return {image_size->width, image_size->height};
    }
    return {1000.0, 1000.0};
}

std::string thought_of(const QString& text) {
    static const QRegularExpression thought_rx = rx("Thought:\\s*([\\s\\S]+?)(?=\\s*Action[:\xEF\xBC\x9A]|$)");
    if (const auto m = thought_rx.match(text); m.hasMatch()) return utils::trim(ss(m.captured(1)));
    return {};
}

// The text after the "Action:" marker whose first line starts with a call
// (the first one after a marker when none does); the whole text without one.
QString action_part_of(const QString& text) {
    static const QRegularExpression marker_rx = rx("Action[:\xEF\xBC\x9A]\\s*");
    static const QRegularExpression head_rx = rx(R"(^\w+\s*(\(|$))");
    const QStringList pieces = text.split(marker_rx);
    if (pieces.size() < 2) return text;
    for (qsizetype k = 1; k < pieces.size(); ++k) {
        const std::string left = utils::trim_left(ss(pieces[k]));
        if (left.empty()) continue;
        const std::string first_line = utils::trim(left.substr(0, left.find('\n')));
        if (head_rx.match(qs(first_line)).hasMatch()) return pieces[k];
    }
    return pieces[1];
}

// The trimmed, non-empty pieces of `text` between separators.
std::vector<std::string> trimmed_pieces(const std::string& text, std::string_view separator) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        std::string piece = utils::trim(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (at == std::string::npos) break;
        start = at + separator.size();
    }
    return out;
}

// The action texts: paragraphs, or the lines of a single paragraph when
// every one of them is a call.
std::vector<std::string> action_texts_of(const QString& action_part) {
    static const QRegularExpression call_line_rx = rx(R"(^\w+\s*\()");
    std::vector<std::string> action_texts = trimmed_pieces(ss(action_part), "\n\n");
    if (action_texts.size() == 1 && action_texts[0].find('\n') != std::string::npos) {
        std::vector<std::string> lines = trimmed_pieces(action_texts[0], "\n");
        const bool all_calls = std::all_of(lines.begin(), lines.end(), [](const std::string& l) {
            return call_line_rx.match(qs(l)).hasMatch();
        });
        if (all_calls) action_texts = std::move(lines);
    }
    return action_texts;
}

// Two positional numbers stand for x and y.
void lift_positional_point(Json& args) {
    if (args.contains("_pos") && args["_pos"].is_array() && !args.contains("start_box") && !args.contains("x") &&
        args["_pos"].size() >= 2) {
        if (auto x = float_of(args["_pos"][0])) {
            args["x"] = *x;
            if (auto y = float_of(args["_pos"][1])) args["y"] = *y;
        }
    }
}

// Boxes go into the inputs as fractions and their centres onto the screen;
// without boxes, a named x and y is the start point.
void place_boxes_or_point(Json& args, Json& inputs, GuiAction& rec, const Placement& at) {
    const bool has_boxes = args.contains("start_box") || args.contains("end_box");
    if (!has_boxes) {
        if (args.contains("x") && args.contains("y")) {
            auto x = float_of(args["x"]);
            auto y = float_of(args["y"]);
            if (x && y && screen_known(at.screen))
                rec.start_coords = _coords_to_screen(*x, *y, at.factors, *at.screen, at.scale_factor);
        }
        return;
    }
    const auto& factors = at.factors;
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
        if (!screen_known(at.screen)) continue;
        const std::int64_t W = scaled_side(at.screen->width, at.scale_factor);
        const std::int64_t H = scaled_side(at.screen->height, at.scale_factor);
        const ScreenPoint p{to_pixel((x1 + x2) / 2, W), to_pixel((y1 + y2) / 2, H)};
        (std::string_view(key) == "start_box" ? rec.start_coords : rec.end_coords) = p;
    }
}

// A drag path: its ends and every readable point onto the screen.
void place_path(const Json& args, Json& inputs, GuiAction& rec, const Placement& at) {
    if (!args.contains("path") || !args["path"].is_array() || args["path"].empty()) return;
    const Json& path = args["path"];
    if (screen_known(at.screen) && path[0].is_object() && path[0].contains("x")) {
        auto convert = [&](const Json& p) {
            return _coords_to_screen(path_number(p, "x"), path_number(p, "y"), at.factors, *at.screen, at.scale_factor);
        };
        rec.start_coords = convert(path[0]);
        rec.end_coords = convert(path.back());
        for (const Json& p : path)
            if (p.is_object() && p.contains("x") && p.contains("y")) rec.path_coords.push_back(convert(p));
    }
    inputs["path"] = path;
}

// The other arguments under their canonical names.
void copy_other_args(const Json& args, Json& inputs) {
    // Through the builder: a reply may carry thousands of arguments.
    utils::JsonObjectBuilder out;
    for (auto& [name, value] : inputs.items()) out.set(name, std::move(value));
    for (const auto& [name, value] : args.items()) {
        if (name == "start_box" || name == "end_box" || name == "x" || name == "y" || name == "path" || name == "_pos")
            continue;
        if (name == "keys" && value.is_array()) {
            std::string joined;
            for (const Json& k : value) joined += (joined.empty() ? "" : " ") + ss(qs(text_of(k)).toLower());
            out.set("key", joined);
        } else if (name == "key") {
            out.set("key", text_of(value));
        } else if (name == "content" || name == "text") {
            out.set("content", value);
        } else if (name == "direction") {
            out.set("direction", ss(qs(text_of(value)).toLower()));
        } else if (name == "button") {
            out.set("button", text_of(value));
        } else {
            out.set(name, value);
        }
    }
    inputs = out.take();
}

// A scroll given by amounts gets the direction of its larger one.
void scroll_direction_from_amounts(Json& inputs) {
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

GuiAction to_gui_action(CallRecord& call, const std::string& thought, const ModelProfile& profile,
                        const Placement& at) {
    Json& args = call.args;
    GuiAction rec;
    rec.thought = thought;
    rec.action_type = profile.alias(call.function);
    Json inputs = Json::object();
    lift_positional_point(args);
    place_boxes_or_point(args, inputs, rec, at);
    place_path(args, inputs, rec, at);
    copy_other_args(args, inputs);
    if (rec.action_type == "scroll" && !inputs.contains("direction")) scroll_direction_from_amounts(inputs);
    rec.action_inputs = std::move(inputs);
    rec.raw = call.raw;
    return rec;
}

}  // namespace

std::vector<GuiAction> parse_action_vlm(std::string_view text_in, const ModelProfile& profile,
                                        const std::optional<ScreenContext>& screen_context,
                                        const std::optional<ImageSize>& image_size, double scale_factor) {
    const std::string text = utils::trim(text_in);
    if (profile.dict_literal_grammar) return _parse_dict_literal(text, screen_context, scale_factor);

    const Placement at{coordinate_factors(profile, image_size), screen_context, scale_factor};
    const QString qtext = qs(text);
    const std::string thought = thought_of(qtext);
    std::vector<GuiAction> out;
    for (const std::string& action_text : action_texts_of(action_part_of(qtext))) {
        auto parsed = _parse_single_action(action_text);
        if (parsed) out.push_back(to_gui_action(*parsed, thought, profile, at));
    }
    return out;
}

}  // namespace zephra::agents::uitars
