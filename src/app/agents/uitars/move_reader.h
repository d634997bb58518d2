#pragma once

// Turns the text of one GUI-agent model reply into canonical GUI action
// records whose coordinates are the desktop's pointer coordinates. Knows the
// Thought/Action call grammar of the UI-TARS families (boxes, points, named
// x/y, keys, scroll amounts, drag paths) and the dict-literal grammar of
// ShowUI; everything that differs between families comes from the profile.
// Pure functions: no state, no input or output, any thread.

#include "app/agents/uitars/profiles.h"
#include "app/utils/json_text.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra::agents::uitars {

struct ScreenPoint {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// One desktop action the model asked for.
struct GuiAction {
    std::string thought;
    std::string action_type;
    Json action_inputs = Json::object();
    std::optional<ScreenPoint> start_coords;
    std::optional<ScreenPoint> end_coords;
    std::string raw;
    // Every readable point of a drag path in screen pixels, converted with
    // the profile's coordinate space; empty when the record has no path or
    // no screen was known.
    std::vector<ScreenPoint> path_coords;
    // Screen size (w, h) against which path points in thousandths are
    // scaled when `path_coords` is empty; unset: the operator's own.
    std::optional<std::pair<double, double>> screen;

    // The six entries thought, action_type, action_inputs, start_coords,
    // end_coords, raw (coordinates as [x, y] or null).
    Json to_json() const;
};

// The target screen of the records: width and height before the scale factor.
struct ScreenContext {
    double width = 0;
    double height = 0;
};

// Width and height of the image the model saw.
struct ImageSize {
    double width = 0;
    double height = 0;
};

// One action call as written: its name, its arguments (in the order
// written; positional ones as texts under "_pos") and the text as given.
struct CallRecord {
    std::string function;
    Json args = Json::object();
    std::string raw;
};

// --- single-action syntax ------------------------------------------------
std::vector<std::string> _split_top_level_args(std::string_view args_str);
std::string _strip_box_tokens(std::string_view s);
std::string _unquote(std::string_view v);
Json _try_literal(std::string_view v);
std::optional<CallRecord> _parse_single_action(std::string_view action_str);

// --- boxes and coordinates -----------------------------------------------
// Four numbers of a box argument ((x, y) comes back as (x, y, x, y)); none
// when it cannot be read (inf and nan included). A list holding a value that
// is no number throws std::invalid_argument.
std::optional<std::array<double, 4>> _parse_box(const Json& box);
// One model point on the scaled screen's integer grid, clamped to it.
// Throws std::domain_error for a zero extent.
ScreenPoint _coords_to_screen(double x, double y, std::pair<double, double> factors, const ScreenContext& screen,
                              double scale_factor);

// --- dict-literal grammar ------------------------------------------------
std::vector<GuiAction> _parse_dict_literal(std::string_view text, const std::optional<ScreenContext>& screen_context,
                                           double scale_factor);
std::vector<GuiAction> _showui_to_canonical(const Json& d, const std::optional<ScreenContext>& screen_context,
                                            double scale_factor);

// The records of one reply, in the order written. Throws
// std::invalid_argument "SMART_RESIZE_V15 needs image_size" /
// "ABSOLUTE_PIXEL needs image_size (raw screenshot dims)" when the profile
// needs the image size and none was given, and for unreadable path points
// or scroll amounts; std::domain_error for an image side of 0.
std::vector<GuiAction> parse_action_vlm(std::string_view text, const ModelProfile& profile,
                                        const std::optional<ScreenContext>& screen_context = std::nullopt,
                                        const std::optional<ImageSize>& image_size = std::nullopt,
                                        double scale_factor = 1.0);

}  // namespace zephra::agents::uitars
