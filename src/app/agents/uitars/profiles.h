#pragma once

// Model families of the GUI agent and one settings record per family: the
// system prompt, how the model's numbers become screen pixels, the reply
// grammar, action-name aliases, sampling and stop settings and how the loop
// prepares screenshots. One read-only table, built once.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra::agents::uitars {

namespace CoordSpace {
inline constexpr std::string_view NORMALIZED_1000 = "normalized_1000";
inline constexpr std::string_view SMART_RESIZE_V15 = "smart_resize_v15";
inline constexpr std::string_view NORMALIZED_01 = "normalized_01";
inline constexpr std::string_view ABSOLUTE_PIXEL = "absolute_pixel";
}  // namespace CoordSpace

namespace ModelFamily {
inline constexpr std::string_view UI_TARS_V1_0 = "ui-tars-1.0";
inline constexpr std::string_view UI_TARS_V1_5 = "ui-tars-1.5";
inline constexpr std::string_view NORTHSTAR_FAST = "northstar-fast";
inline constexpr std::string_view SHOWUI = "showui";
inline constexpr std::string_view KSYUN = "ksyun";
inline constexpr std::string_view ANTHROPIC = "anthropic";
inline constexpr std::string_view MINI_GUI = "mini-gui";
}  // namespace ModelFamily

// Model action name -> canonical action type, looked up by exact name.
using ActionAliases = std::vector<std::pair<std::string, std::string>>;

struct ModelProfile {
    std::string family;
    std::string system_prompt;
    std::string coord_space;
    int max_tokens = 0;
    double temperature = 0.0;
    double top_p = 0.7;
    ActionAliases action_aliases;
    bool client_preprocess_resize = false;
    bool expects_thought_action = true;
    bool dict_literal_grammar = false;
    bool send_top_p = true;
    std::optional<std::vector<std::string>> stop_strings;
    std::optional<std::vector<int>> stop_token_ids;
    bool single_turn_with_text_history = false;
    bool inject_screen_bounds = false;
    std::optional<int> max_long_edge;
    std::optional<int> max_pixels;

    // The canonical name for a model's action name (the name itself when
    // the map has no entry).
    std::string alias(const std::string& name) const;

    bool operator==(const ModelProfile&) const = default;
};

extern const std::string SHOWUI_SYSTEM_PROMPT;
extern const std::string NORTHSTAR_SYSTEM_PROMPT;
extern const std::string KSYUN_SYSTEM_PROMPT;

// The table's own record for `family` (exact text). Throws
// std::invalid_argument "unknown model family: <family>; known: [...]".
const ModelProfile& get_profile(std::string_view family);

// The family names in table order.
const std::vector<std::string>& profile_families();

}  // namespace zephra::agents::uitars
