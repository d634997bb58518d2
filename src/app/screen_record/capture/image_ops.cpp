#include "app/screen_record/capture/image_ops.h"

#include <QImage>
#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

namespace {

double lanczos3(double x) {
    if (x == 0.0) return 1.0;
    if (x <= -3.0 || x >= 3.0) return 0.0;
    const double px = M_PI * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Per output position: first source index and normalised weights.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;
    int max_count = 0;
};

Taps make_taps(int in, int out) {
    Taps t;
    const double scale = double(in) / double(out);
    const double support = 3.0 * std::max(1.0, scale);
    const double filter_scale = std::max(1.0, scale);
    t.max_count = int(std::ceil(support)) * 2 + 1;
    t.first.resize(out);
    t.count.resize(out);
    t.weights.assign(std::size_t(out) * t.max_count, 0.0f);
    for (int o = 0; o < out; ++o) {
        const double center = (o + 0.5) * scale;
        int lo = std::max(0, int(std::floor(center - support)));
        int hi = std::min(in, int(std::ceil(center + support)));
        if (hi - lo > t.max_count) hi = lo + t.max_count;
        double sum = 0.0;
        std::vector<double> w(hi - lo);
        for (int i = lo; i < hi; ++i) {
            w[i - lo] = lanczos3((i + 0.5 - center) / filter_scale);
            sum += w[i - lo];
        }
        t.first[o] = lo;
        t.count[o] = hi - lo;
        for (int i = 0; i < hi - lo; ++i) t.weights[std::size_t(o) * t.max_count + i] = float(sum != 0 ? w[i] / sum : 0);
    }
    return t;
}

std::uint8_t clamp_byte(float v) { return std::uint8_t(std::clamp(int(std::lround(v)), 0, 255)); }

}  // namespace

RgbBuffer lanczos_resize(const RgbBuffer& src, int width, int height) {
    RgbBuffer out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
    if (width <= 0 || height <= 0 || src.width <= 0 || src.height <= 0) return out;
    const Taps hx = make_taps(src.width, width);
    const Taps vy = make_taps(src.height, height);
    // Horizontal pass into floats, then vertical into bytes.
    std::vector<float> mid(std::size_t(width) * src.height * 3);
    for (int y = 0; y < src.height; ++y) {
        const std::uint8_t* row = src.rgb.data() + std::size_t(y) * src.width * 3;
        float* dst = mid.data() + std::size_t(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            const float* w = hx.weights.data() + std::size_t(x) * hx.max_count;
            const std::uint8_t* s = row + std::size_t(hx.first[x]) * 3;
            float r = 0, g = 0, b = 0;
            for (int k = 0; k < hx.count[x]; ++k) {
                r += w[k] * s[k * 3];
                g += w[k] * s[k * 3 + 1];
                b += w[k] * s[k * 3 + 2];
            }
            dst[x * 3] = r;
            dst[x * 3 + 1] = g;
            dst[x * 3 + 2] = b;
        }
    }
    std::vector<float> acc(std::size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = vy.weights.data() + std::size_t(y) * vy.max_count;
        for (int k = 0; k < vy.count[y]; ++k) {
            const float* s = mid.data() + std::size_t(vy.first[y] + k) * width * 3;
            const float wk = w[k];
            for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += wk * s[i];
        }
        std::uint8_t* dst = out.rgb.data() + std::size_t(y) * width * 3;
        for (std::size_t i = 0; i < acc.size(); ++i) dst[i] = clamp_byte(acc[i]);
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
