#include "app/utils/big_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace zephra::utils {

namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;
}  // namespace

void advise_huge_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    if (!data || size < 4 * kHuge) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kHuge - 1) & ~std::uintptr_t{kHuge - 1};
    const std::uintptr_t last = (start + size) & ~std::uintptr_t{kHuge - 1};
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

ScratchBytes::ScratchBytes(std::size_t size) {
    void* p = nullptr;
    if (size >= (std::size_t{256} << 10)) {
        const std::size_t rounded = (size + kHuge - 1) & ~(kHuge - 1);
        p = std::aligned_alloc(kHuge, rounded);
#ifdef MADV_HUGEPAGE
        if (p) ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    } else {
        p = std::malloc(size ? size : 1);
    }
    if (!p) throw std::bad_alloc();
    data_.reset(static_cast<unsigned char*>(p));
}

void ScratchBytes::Free::operator()(unsigned char* p) const noexcept { std::free(p); }

}  // namespace zephra::utils
