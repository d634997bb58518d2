#pragma once

// Limits and version names of the GUI-agent loop.

#include <string_view>

namespace zephra::agents::uitars {

// Default step budget of a run: enough for a multi-window task of a few
// minutes, small enough that a model going in circles is cut off.
inline constexpr int MAX_LOOP_COUNT = 50;
// Newest screenshots sent with each request; older steps go as text only, so
// a request stays around a megabyte and within the model's context.
inline constexpr int MAX_IMAGE_LENGTH = 5;
// Screenshot, image and model-call failures per run before it gives up;
// enough to ride out a restarting model server, not a dead one.
inline constexpr int MAX_SNAPSHOT_ERR_CNT = 10;

struct UITarsModelVersion {
    static constexpr std::string_view V1_0 = "1.0";
    static constexpr std::string_view V1_5 = "1.5";
};

}  // namespace zephra::agents::uitars
