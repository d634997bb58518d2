#include "app/screen_record/capture/image_ops.h"

#include "app/tools/desktop/desk_image.h"

#include <QImage>
#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>

namespace zephra::screen_record {

void draw_cursor(RgbBuffer& img, int x, int y) {
    if (img.width <= 0 || img.height <= 0) return;
    QImage view(img.rgb.data(), img.width, img.height, img.width * 3, QImage::Format_RGB888);
    QPainter p(&view);
    p.setRenderHint(QPainter::Antialiasing, false);
    QPen pen(Qt::black);
    pen.setWidth(1);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::white);
    const QPolygon arrow({QPoint(x, y), QPoint(x, y + 34), QPoint(x + 8, y + 24), QPoint(x + 14, y + 38),
                          QPoint(x + 20, y + 34), QPoint(x + 14, y + 22), QPoint(x + 26, y + 22)});
    p.drawPolygon(arrow);
}

RgbPatch cursor_patch(const std::uint8_t* rgb, int width, int height, int x, int y) {
    // The arrow's outline spans (x, y) to (x + 26, y + 38); its 1-pixel pen
    // and mitred corners reach at most a pixel or two further. The patch
    // keeps a margin around that, clipped to the image, so the drawing is
    // clipped by the patch exactly where it would be clipped by the image.
    constexpr int margin = 4;
    RgbPatch patch;
    const int x0 = std::clamp(x - margin, 0, width), y0 = std::clamp(y - margin, 0, height);
    const int x1 = std::clamp(x + 26 + 1 + margin, 0, width), y1 = std::clamp(y + 38 + 1 + margin, 0, height);
    if (x1 <= x0 || y1 <= y0) return patch;
    patch.left = x0;
    patch.top = y0;
    RgbBuffer& px = patch.pixels;
    px.width = x1 - x0;
    px.height = y1 - y0;
    px.rgb.resize(std::size_t(px.width) * px.height * 3);
    for (int row = 0; row < px.height; ++row) {
        std::memcpy(px.rgb.data() + std::size_t(row) * px.width * 3,
                    rgb + (std::size_t(y0 + row) * width + x0) * 3, std::size_t(px.width) * 3);
    }
    draw_cursor(px, x - x0, y - y0);
    return patch;
}

RgbBuffer lanczos_resize(const RgbBuffer& src, int width, int height) {
    const QImage view(src.rgb.data(), src.width, src.height, src.width * 3, QImage::Format_RGB888);
    const QImage scaled = tools::desk_image::resize_lanczos3(view, width, height);
    RgbBuffer out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        std::memcpy(out.rgb.data() + std::size_t(y) * width * 3, scaled.constScanLine(y), std::size_t(width) * 3);
    }
    return out;
}

namespace {
struct JpegError : jpeg_error_mgr {
    char message[JMSG_LENGTH_MAX] = {};
};
[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
    auto* err = static_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    throw std::runtime_error(std::string("JPEG encoding failed: ") + err->message);
}
}  // namespace

std::vector<std::uint8_t> encode_jpeg(const RgbBuffer& img, int quality) {
    if (img.rgb.size() < std::size_t(std::max(img.width, 0)) * std::max(img.height, 0) * 3)
        throw std::runtime_error("JPEG encoding failed: short image");
    return encode_jpeg(img.rgb.data(), img.width, img.height, quality);
}

std::vector<std::uint8_t> encode_jpeg(const std::uint8_t* rgb, int width, int height, int quality,
                                      const RgbPatch* overlay) {
    if (width <= 0 || height <= 0 || !rgb) throw std::runtime_error("JPEG encoding failed: empty image");
    const std::size_t stride = std::size_t(width) * 3;
    // Rows crossed by the overlay are read from a copy with the overlay's
    // pixels written in.
    int patch_left = 0, patch_top = 0, patch_w = 0, patch_h = 0;
    if (overlay && overlay->pixels.width > 0 && overlay->pixels.height > 0) {
        patch_left = overlay->left;
        patch_top = overlay->top;
        patch_w = overlay->pixels.width;
        patch_h = overlay->pixels.height;
        if (patch_left < 0 || patch_top < 0 || patch_left + patch_w > width || patch_top + patch_h > height ||
            overlay->pixels.rgb.size() < std::size_t(patch_w) * patch_h * 3)
            throw std::runtime_error("JPEG encoding failed: overlay outside the image");
    }
    std::vector<std::uint8_t> mixed_rows;
    if (patch_h > 0) mixed_rows.resize(stride * std::size_t(patch_h));

    jpeg_compress_struct cinfo{};
    JpegError err;
    cinfo.err = jpeg_std_error(&err);
    err.error_exit = on_jpeg_error;
    unsigned char* mem = nullptr;
    unsigned long mem_size = 0;
    std::vector<std::uint8_t> out;
    try {
        jpeg_create_compress(&cinfo);
        jpeg_mem_dest(&cinfo, &mem, &mem_size);
        cinfo.image_width = JDIMENSION(width);
        cinfo.image_height = JDIMENSION(height);
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        // Several rows per call: the encoder takes them a block row at a time.
        constexpr int batch = 16;
        JSAMPROW rows[batch];
        while (cinfo.next_scanline < cinfo.image_height) {
            const int first = int(cinfo.next_scanline);
            const int n = std::min(batch, height - first);
            for (int i = 0; i < n; ++i) {
                const int y = first + i;
                const std::uint8_t* src = rgb + std::size_t(y) * stride;
                if (y >= patch_top && y < patch_top + patch_h) {
                    std::uint8_t* row = mixed_rows.data() + std::size_t(y - patch_top) * stride;
                    std::memcpy(row, src, stride);
                    std::memcpy(row + std::size_t(patch_left) * 3,
                                overlay->pixels.rgb.data() + std::size_t(y - patch_top) * patch_w * 3,
                                std::size_t(patch_w) * 3);
                    src = row;
                }
                rows[i] = const_cast<JSAMPROW>(src);
            }
            jpeg_write_scanlines(&cinfo, rows, JDIMENSION(n));
        }
        jpeg_finish_compress(&cinfo);
        out.assign(mem, mem + mem_size);
    } catch (...) {
        jpeg_destroy_compress(&cinfo);
        free(mem);
        throw;
    }
    jpeg_destroy_compress(&cinfo);
    free(mem);
    return out;
}

}  // namespace zephra::screen_record
