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

// Pixels laid over an image where it is read: `pixels` replaces the
// rectangle whose top-left corner is (left, top).
struct RgbPatch {
    int left = 0;
    int top = 0;
    RgbBuffer pixels;
};

// Draws the arrow pointer with its tip at (x, y): white fill, 1-pixel black
// outline, no anti-aliasing; parts outside the image are clipped.
void draw_cursor(RgbBuffer& img, int x, int y);

// The part of the packed RGB image `rgb` (width x height) that the arrow
// with its tip at (x, y) covers, copied and with the arrow drawn in: laid
// over the image it gives exactly what draw_cursor on a copy of the whole
// image gives, without copying the whole image. Empty when nothing of the
// arrow falls inside the image.
RgbPatch cursor_patch(const std::uint8_t* rgb, int width, int height, int x, int y);

// Lanczos-3 resampling to the given size.
RgbBuffer lanczos_resize(const RgbBuffer& src, int width, int height);

// Baseline JPEG at `quality` (1-100); throws std::runtime_error on failure.
std::vector<std::uint8_t> encode_jpeg(const RgbBuffer& img, int quality);
// The same for packed RGB pixels held elsewhere, with `overlay` (when given)
// laid over them as they are read; the pixels themselves are not changed.
std::vector<std::uint8_t> encode_jpeg(const std::uint8_t* rgb, int width, int height, int quality,
                                      const RgbPatch* overlay = nullptr);

}  // namespace zephra::screen_record
