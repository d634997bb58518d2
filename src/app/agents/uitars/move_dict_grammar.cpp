// The dict-literal grammar of ShowUI: {'action': ..., 'value': ...,
// 'position': [x, y]} read into canonical records.

#include "app/agents/uitars/move_reader.h"
#include "app/agents/uitars/move_reader_p.h"
#include "app/agents/uitars/py_literal.h"
#include "app/utils/text.h"

#include <cmath>

namespace zephra::agents::uitars {

using move_text::qs;
using move_text::round_even;
using move_text::ss;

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

}  // namespace zephra::agents::uitars
