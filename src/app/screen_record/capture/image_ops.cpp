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
    if (img.width <= 0 || img.height <= 0) throw std::runtime_error("JPEG encoding failed: empty image");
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
        cinfo.image_width = JDIMENSION(img.width);
        cinfo.image_height = JDIMENSION(img.height);
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(img.rgb.data() + std::size_t(cinfo.next_scanline) * img.width * 3);
            jpeg_write_scanlines(&cinfo, &row, 1);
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
