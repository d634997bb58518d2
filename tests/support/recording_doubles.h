// Stand-ins for the recorder's capture sources: an input listener that hears
// nothing, a screen of one grey, and a small solid JPEG frame.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/screen_record/capture/frame_digest.h"
#include "app/screen_record/capture/input_listener.h"

namespace zephra::test {

struct NullInputListener : screen_record::InputListener {
    void start() override {}
    void stop() override {}
    bool is_alive() const override { return true; }
};

// A `width` x `height` screen at the origin whose every frame is mid-grey.
struct GreyFrameSource : screen_record::FrameSource {
    GreyFrameSource(int width, int height)
        : w(width), h(height), px(std::make_shared<const std::vector<std::uint8_t>>(std::size_t(w) * h * 3, 0x80)) {}
    int w;
    int h;
    std::shared_ptr<const std::vector<std::uint8_t>> px;
    int width() const override { return w; }
    int height() const override { return h; }
    std::pair<int, int> origin() const override { return {0, 0}; }
    screen_record::FrameView capture_frame() override { return {px, px->data(), w, h}; }
    void close() override {}
};

// A 16 x 12 JPEG of one grey `shade`.
inline screen_record::JpegBytes grey_jpeg(int shade) {
    QImage img(16, 12, QImage::Format_RGB888);
    img.fill(QColor(shade, shade, shade));
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPG", 85);
    return std::make_shared<const std::vector<std::uint8_t>>(out.begin(), out.end());
}

}  // namespace zephra::test
