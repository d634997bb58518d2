#pragma once

// Image work behind the model-ready screenshot: a Lanczos (three-lobe)
// resize, the pointer arrow, an in-memory PNG encoder and base64 text.
// Large images are split into row bands that run on a few threads; the
// results do not depend on the number of threads.

#include <QImage>

#include <string>
#include <string_view>

namespace zephra::tools::desk_image {

// `src` resized to exactly width x height (the aspect ratio is not kept)
// with a Lanczos filter of three lobes, as Format_RGB888. `src` may be
// RGB888 or 32-bit (RGB32/ARGB32, alpha ignored); other formats are
// converted first. Throws std::invalid_argument for a null image or a
// target side below 1.
QImage resize_lanczos3(const QImage& src, int width, int height);

// Paints the pointer arrow with its tip at (x, y) into `img` (RGB888 or
// 32-bit): a white body with a one-pixel black outline, 14 x 20 pixels.
// Whatever falls outside the image is not painted.
void draw_pointer_arrow(QImage& img, int x, int y);

// PNG file bytes (8-bit RGB, no interlace) of `img`, any format (converted
// to RGB888 first). `level` is the zlib level 1..9. Rows are filtered per
// row by the smallest-sum rule and deflated in bands on several threads,
// each band primed with the previous band's last 32 KiB, so the file is one
// ordinary zlib stream.
std::string encode_png(const QImage& img, int level = 6);

// Standard padded base64 (RFC 4648 alphabet, no line breaks).
std::string base64_encode(std::string_view bytes);

// Threads the band work uses (at least 1). Tests may lower it.
int band_threads();
void set_band_threads_for_tests(int n);

}  // namespace zephra::tools::desk_image
