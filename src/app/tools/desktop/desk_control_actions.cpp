// Carrying out and describing the actions of a model's computer call.
#include "app/diag/span_clock.h"
#include "app/tools/desktop/desk_control.h"
#include "app/tools/desktop/desk_control_p.h"
#include "app/utils/ascii.h"
#include "app/utils/numfmt.h"
#include "app/utils/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zephra::tools::desk_control {

namespace detail {

bool truthy(const Json& v) { return utils::json_truthy(v); }

std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<unsigned long long>())
                                                             : std::to_string(v.get<long long>());
    if (v.is_number_float()) return utils::format_float(v.get<double>());
    return utils::dump_text(v);
}

long long to_int(const Json& v) {
    constexpr double kMax = 9.0e18;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                   ? std::numeric_limits<long long>::max()
                   : static_cast<long long>(u);
    }
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float " + utils::format_float(d) + " to integer");
        return static_cast<long long>(std::clamp(std::trunc(d), -kMax, kMax));
    }
    if (v.is_string()) {
        const std::string t = utils::trim(v.get<std::string>());
        std::string_view s(t);
        const bool neg = !s.empty() && s[0] == '-';
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
        if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos) {
            long long out = 0;
            const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
            if (ec == std::errc::result_out_of_range) return neg ? std::numeric_limits<long long>::min() + 1
                                                                 : std::numeric_limits<long long>::max();
            if (ec == std::errc() && p == s.data() + s.size()) return neg ? -out : out;
        }
        throw std::invalid_argument("invalid literal for int() with base 10: '" + v.get<std::string>() + "'");
    }
    throw std::invalid_argument("int() argument must be a string or a number, not '" +
                                std::string(v.is_null() ? "NoneType" : v.is_array() ? "list" : "dict") + "'");
}

std::vector<std::string> key_texts(const Json& keys) {
    std::vector<std::string> out;
    if (!truthy(keys)) return out;
    if (keys.is_array()) {
        for (const auto& k : keys) out.push_back(value_text(k));
    } else if (keys.is_string()) {
        const std::string s = keys.get<std::string>();
        for (std::size_t i = 0; i < s.size();) {
            std::size_t n = 1;
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0xF0) n = 4;
            else if (c >= 0xE0) n = 3;
            else if (c >= 0xC0) n = 2;
            out.push_back(s.substr(i, n));
            i += n;
        }
    } else if (keys.is_object()) {
        for (auto it = keys.begin(); it != keys.end(); ++it) out.push_back(it.key());
    } else {
        throw std::invalid_argument("keys must be a list");
    }
    return out;
}

}  // namespace detail

namespace {

using detail::to_int;
using detail::truthy;
using detail::value_text;

// The amount read from `name`, else from `alt` when `name` is missing or false.
Json amount(const ActionProxy& a, const char* name, const char* alt) {
    Json v = a.get(name, 0);
    if (!truthy(v)) v = a.get(alt, 0);
    return v;
}

// Scroll amounts beyond this many notches are refused (the scripted tool
// bounds its deltas the same way): a bound before the amount is multiplied
// into wheel units, which would overflow and turn the direction round.
constexpr long long kMaxScrollNotches = 1'000'000;

// The amount read from `name` (else `alt`) as whole notches within the bound.
long long scroll_notches(const ActionProxy& a, const char* name, const char* alt) {
    const Json v = amount(a, name, alt);
    const long long n = to_int(v);
    if (n > kMaxScrollNotches || n < -kMaxScrollNotches)
        throw std::invalid_argument(std::string(name) + " out of range: " + value_text(v));
    return n;
}

std::pair<int, int> map_point(const Json& x, const Json& y) { return _to_screen_xy(to_int(x), to_int(y)); }

bool is_type(const Json& t, const char* name) { return t.is_string() && t.get_ref<const std::string&>() == name; }

}  // namespace

void execute_action(const ActionProxy& action) {
    try {
        _ensure_imports();
        _dispatch_action(action);
    } catch (const std::system_error& e) {
        const std::string m = utils::ascii_lower(e.what());
        if (m.find("not authoriz") != std::string::npos || m.find("accessibility") != std::string::npos ||
            m.find("permission") != std::string::npos)
            std::throw_with_nested(PermissionError(ACCESSIBILITY_PERMISSION_MESSAGE));
        throw;
    }
}

void _dispatch_action(const ActionProxy& action) {
    const Json type = action.get("type", nullptr);
    const NamedValues fields{{"tool", "desk_control"}, {"type", type}};
    span_clock().log("action_start", fields);
    try {
        _dispatch_action_inner(action, type);
    } catch (...) {
        span_clock().log("action_end", fields);
        throw;
    }
    span_clock().log("action_end", fields);
}

void _dispatch_action_inner(const ActionProxy& action, const Json& type) {
    const auto a = detail::automation();
    auto button = [&action] { return value_text(action.get("button", "left")); };
    if (is_type(type, "click")) {
        const auto [x, y] = map_point(action.get("x", 0), action.get("y", 0));
        a->click(x, y, button());
    } else if (is_type(type, "double_click")) {
        const auto [x, y] = map_point(action.get("x", 0), action.get("y", 0));
        a->double_click(x, y, button());
    } else if (is_type(type, "move")) {
        const auto [x, y] = map_point(action.get("x", 0), action.get("y", 0));
        a->glide(x, y, 0.05);
    } else if (is_type(type, "drag")) {
        const std::string b = button();
        const Json path = action.get("path", nullptr);
        const bool has_path = truthy(path) && (path.is_array() || path.is_object());
        if (has_path) {
            std::vector<Json> points;
            for (const auto& p : path) points.push_back(p);
            auto point_of = [](const Json& p) {
                const Json x = p.is_object() && p.contains("x") ? p["x"] : Json(0);
                const Json y = p.is_object() && p.contains("y") ? p["y"] : Json(0);
                return map_point(x, y);
            };
            const auto [x0, y0] = point_of(points.front());
            a->glide(x0, y0, 0.03);
            a->mouse_down(b);
            try {
                for (std::size_t i = 1; i < points.size(); ++i) {
                    const auto [x, y] = point_of(points[i]);
                    a->glide(x, y, 0.03);
                }
            } catch (...) {
                a->release(b);  // never left held, even when the fail-safe fired
                throw;
            }
            a->mouse_up(b);
        } else {
            const auto [x, y] = map_point(action.get("x", 0), action.get("y", 0));
            a->drag_to(x, y, 0.2, b);
        }
    } else if (is_type(type, "scroll")) {
        const auto [x, y] = map_point(action.get("x", 0), action.get("y", 0));
        a->glide(x, y, 0.03);
        const long long sx = scroll_notches(action, "scroll_x", "scrollX");
        const long long sy = scroll_notches(action, "scroll_y", "scrollY");
        // Within the bound, every product below fits an int.
        if (sy != 0) a->vscroll(static_cast<int>(-sy * WHEEL_DELTA));
        if (sx != 0) {
            if (running_platform() == "win32")
                detail::win_hscroll(sx * WHEEL_DELTA);
            else
                a->hscroll(static_cast<int>(sx));
        }
    } else if (is_type(type, "keypress")) {
        const std::vector<std::string> keys = normalize_press_keys(detail::key_texts(action.get("keys", Json::array())));
        if (keys.size() == 1)
            a->tap(keys[0]);
        else if (keys.size() >= 2)
            a->chord(keys, 0.05);
    } else if (is_type(type, "type")) {
        if (running_platform() == "darwin") detail::sleep_for(0.15);
        _type_text(value_text(action.get("text", "")));
    } else if (is_type(type, "wait")) {
        detail::sleep_for(1.0);
    } else if (is_type(type, "screenshot")) {
        // The caller captures the screen after the actions.
    } else {
        throw std::invalid_argument("Unsupported action type: " + value_text(type));
    }
}

void execute_actions(const std::vector<ActionProxy>& actions) {
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (i > 0) detail::sleep_for(0.1);
        execute_action(actions[i]);
    }
}

std::optional<Json> first_computer_call(const Json& output) {
    if (!output.is_array()) throw std::invalid_argument("output must be a list");
    for (const auto& item : output)
        if (item.is_object() && item.contains("type") && is_type(item["type"], "computer_call")) return item;
    return std::nullopt;
}

std::string describe_actions(const std::vector<ActionProxy>& actions) {
    if (actions.empty()) return "(no actions)";
    std::string out;
    for (const auto& a : actions) {
        if (!out.empty()) out += ", ";
        const Json type = a.get("type", nullptr);
        auto xy = [&a] { return value_text(a.get("x", 0)) + "," + value_text(a.get("y", 0)); };
        if (is_type(type, "click")) {
            out += "click(" + xy() + ")";
        } else if (is_type(type, "double_click")) {
            out += "double_click(" + xy() + ")";
        } else if (is_type(type, "move")) {
            out += "move(" + xy() + ")";
        } else if (is_type(type, "drag")) {
            out += "drag(...)";
        } else if (is_type(type, "scroll")) {
            out += "scroll(x=" + value_text(amount(a, "scroll_x", "scrollX")) +
                   ",y=" + value_text(amount(a, "scroll_y", "scrollY")) + "@" + xy() + ")";
        } else if (is_type(type, "keypress")) {
            std::string keys;
            std::vector<std::string> texts;
            try {
                texts = detail::key_texts(a.get("keys", Json::array()));
            } catch (const std::exception&) {
                texts = {value_text(a.get("keys", Json::array()))};
            }
            for (const auto& k : texts) keys += (keys.empty() ? "" : "+") + k;
            out += "keypress(" + keys + ")";
        } else if (is_type(type, "type")) {
            const std::string text = value_text(a.get("text", ""));
            const std::string preview =
                utils::count_code_points(text) > 30 ? utils::cut_code_points(text, 30) + "..." : text;
            out += "type(\"" + preview + "\")";
        } else if (is_type(type, "wait")) {
            out += "wait(1s)";
        } else if (is_type(type, "screenshot")) {
            out += "screenshot()";
        } else {
            out += value_text(type) + "(?)";
        }
    }
    return out;
}

}  // namespace zephra::tools::desk_control
