#pragma once

// Turns a 32-bit B, G, R, A desktop image whose rows carry `stride` bytes
// into the packed R, G, B frame of the capture contract: the first `width`
// pixels of each row are kept, alpha and any padding past them dropped.

#include <cstddef>
#include <cstdint>

#include "app/platform/platform.h"

namespace zephra::platform {

// Throws std::invalid_argument when the sizes do not describe an image
// (negative sizes, a stride shorter than a row, no bytes for a non-empty
// image).
FramePtr bgra_to_rgb_frame(const std::uint8_t* base, int width, int height, std::size_t stride);

}  // namespace zephra::platform
