#include "app/utils/heap_tuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zephra::utils {

void keep_large_buffers_in_heap() {
#if defined(__GLIBC__)
    constexpr int kMiB = 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, 32 * kMiB);  // the largest value glibc accepts
    mallopt(M_TRIM_THRESHOLD, 64 * kMiB);
#endif
}

}  // namespace zephra::utils
