#include "app/platform/bgra_frame.h"

#include <memory>
#include <stdexcept>

namespace zephra::platform {

FramePtr bgra_to_rgb_frame(const std::uint8_t* base, int width, int height, std::size_t stride) {
    if (width < 0 || height < 0) throw std::invalid_argument("negative image size");
    if (stride < std::size_t(width) * 4) throw std::invalid_argument("row stride shorter than the row");
    if (!base && width > 0 && height > 0) throw std::invalid_argument("image without pixels");
    auto frame = std::make_shared<RgbFrame>();
    frame->width = width;
    frame->height = height;
    frame->rgb.resize(std::size_t(width) * height * 3);
    std::uint8_t* out = frame->rgb.data();
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = base + std::size_t(y) * stride;
        for (int x = 0; x < width; ++x, row += 4, out += 3) {
            out[0] = row[2];
            out[1] = row[1];
            out[2] = row[0];
        }
    }
    return frame;
}

}  // namespace zephra::platform
