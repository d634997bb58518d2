#pragma once

// Image and text helpers of the GUI-agent loop: preparing screenshots for a
// model family, base64, the earlier chat as text, the kept answer text and
// the window of screenshots sent with a request.

#include "app/utils/json_text.h"

#include <string>
#include <string_view>

namespace zephra::agents::uitars {

struct PreparedImage {
    std::string bytes;
    int width = 0;
    int height = 0;
    std::string mime;
};

// Pixel-count bounds and grid of the UI-TARS 1.5 resize.
inline constexpr int SMART_RESIZE_FACTOR = 28;
inline constexpr long long SMART_RESIZE_MIN_PIXELS = 100LL * 28 * 28;
inline constexpr long long SMART_RESIZE_MAX_PIXELS = 16384LL * 28 * 28;

// (height, width) of the UI-TARS 1.5 resize: both sides multiples of 28,
// the pixel count within the bounds above, the aspect kept as well as the
// grid allows.
std::pair<int, int> smart_resize(int height, int width);

// Scales by `image_scale`, then applies the family's own resize ("ui-tars-1.5":
// smart_resize; others none) and encodes JPEG at `jpeg_quality`. Throws
// std::invalid_argument for bytes that are no image.
PreparedImage preprocess_image(std::string_view image_bytes, std::string_view family, int jpeg_quality,
                               double image_scale = 1.0);
// Scales by `image_scale`, then shrinks (never enlarges) to `max_long_edge`
// (0: no limit) and `max_pixels` (0: no limit), JPEG at `jpeg_quality`.
PreparedImage downscale_only(std::string_view image_bytes, int jpeg_quality, int max_long_edge, double image_scale,
                             long long max_pixels);
std::string encode_base64(std::string_view bytes);
// The image shrunk (aspect kept, never enlarged) into box_w x box_h, as PNG.
std::string fit_within(std::string_view image_bytes, int box_w, int box_h);
// The earlier chat (display messages with "role" and text "content") as one
// text for the model.
std::string format_history_messages(const Json& messages);
// The text kept for a model answer in the turn list.
std::string get_summary(const std::optional<std::string>& prediction);
// The turns to send: only the newest `max_images` screenshot turns keep
// their "image_b64"; order and other keys unchanged.
Json slide_image_window(const Json& turns, int max_images);

}  // namespace zephra::agents::uitars
