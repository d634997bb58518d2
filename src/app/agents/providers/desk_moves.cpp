#include "app/agents/providers/desk_moves.h"

#include "app/agents/providers/field_reads.h"

#include <stdexcept>
#include <utility>

namespace zephra::agents::providers {

namespace {

// Missing, null, empty and non-array coordinates all read as [0, 0]; a
// missing element reads as 0. Elements keep the values the model sent.
std::pair<Json, Json> point_of(const Json& value) {
    if (!value.is_array() || value.empty()) return {0, 0};
    Json x = value.size() > 0 ? value[0] : Json(0);
    Json y = value.size() > 1 ? value[1] : Json(0);
    return {std::move(x), std::move(y)};
}

Json split_chord(const std::string& text) {
    Json keys = Json::array();
    std::string::size_type start = 0;
    while (true) {
        auto plus = text.find('+', start);
        if (plus == std::string::npos) {
            keys.push_back(text.substr(start));
            break;
        }
        keys.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    return keys;
}

ActionProxy record(std::initializer_list<std::pair<const char*, Json>> attributes) {
    Json map = Json::object();
    for (const auto& [name, value] : attributes) map[name] = value;
    return ActionProxy(std::move(map));
}

}  // namespace

ActionProxy::ActionProxy(Json attributes) : attributes_(std::move(attributes)) {
    if (!attributes_.is_object()) throw std::invalid_argument("ActionProxy attributes must be an object");
}

bool ActionProxy::has(std::string_view name) const {
    return attributes_.find(std::string(name)) != attributes_.end();
}

Json ActionProxy::get(std::string_view name, Json fallback) const {
    auto it = attributes_.find(std::string(name));
    return it == attributes_.end() ? std::move(fallback) : *it;
}

std::string ActionProxy::type() const {
    auto it = attributes_.find("type");
    return it != attributes_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<ActionProxy> claude_action_to_proxies(const Json& claude_input) {
    if (!claude_input.is_object()) {
        throw std::invalid_argument("claude_input must be an object, got " + std::string(claude_input.type_name()));
    }
    const Json name_value = member_or(claude_input, "action", "");
    const std::string name = name_value.is_string() ? name_value.get<std::string>() : name_value.dump();
    const auto [x, y] = point_of(member_or(claude_input, "coordinate", nullptr));

    auto click = [&](const char* kind, const char* button) {
        return record({{"type", kind}, {"x", x}, {"y", y}, {"button", button}});
    };
    if (name == "left_click") return {click("click", "left")};
    if (name == "right_click") return {click("click", "right")};
    if (name == "middle_click") return {click("click", "middle")};
    if (name == "double_click") return {click("double_click", "left")};
    if (name == "triple_click") return {click("click", "left"), click("click", "left"), click("click", "left")};
    if (name == "mouse_move") return {record({{"type", "move"}, {"x", x}, {"y", y}})};
    if (name == "type") return {record({{"type", "type"}, {"text", member_or(claude_input, "text", "")}})};
    if (name == "key") {
        const Json text = member_or(claude_input, "text", "");
        if (!text.is_string()) {
            throw std::invalid_argument("key action text must be text, got " + std::string(text.type_name()));
        }
        return {record({{"type", "keypress"}, {"keys", split_chord(text.get<std::string>())}})};
    }
    if (name == "screenshot") return {record({{"type", "screenshot"}})};
    if (name == "scroll") {
        return {record({{"type", "scroll"},
                        {"x", x},
                        {"y", y},
                        {"scroll_x", member_or(claude_input, "scroll_x", 0)},
                        {"scroll_y", member_or(claude_input, "scroll_y", 0)}})};
    }
    if (name == "left_click_drag") {
        const Json end = member_or(claude_input, "end_coordinate", nullptr);
        const bool has_end = end.is_array() && !end.empty();
        const auto [ex, ey] = has_end ? point_of(end) : std::pair<Json, Json>{x, y};
        return {record({{"type", "drag"}, {"x", ex}, {"y", ey}, {"button", "left"}})};
    }
    if (name == "wait") return {record({{"type", "wait"}})};
    return {record({{"type", name_value}})};
}

}  // namespace zephra::agents::providers
