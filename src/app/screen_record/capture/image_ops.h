#pragma once

// Image work of frame capture on packed 8-bit RGB buffers: the pointer arrow,
// the Lanczos-3 resize (the desktop screenshot's, tools/desktop/desk_image.h)
// and JPEG encoding (libjpeg-turbo).

#include <cstdint>
#include <vector>

namespace zephra::screen_record {

struct RgbBuffer {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel, no gaps
};

// Draws the arrow pointer with its tip at (x, y): white fill, 1-pixel black
// outline, no anti-aliasing; parts outside the image are clipped.
void draw_cursor(RgbBuffer& img, int x, int y);

// Lanczos-3 resampling to the given size.
RgbBuffer lanczos_resize(const RgbBuffer& src, int width, int height);

// Baseline JPEG at `quality` (1-100); throws std::runtime_error on failure.
std::vector<std::uint8_t> encode_jpeg(const RgbBuffer& img, int quality);

}  // namespace zephra::screen_record
