#pragma once

// Process-wide allocator settings, applied once at program start.
//
// A model request carries every inline screenshot of the conversation: a few
// megabytes that each step copies, serialises, seals and encodes several
// times. With glibc's defaults every such buffer is mapped fresh from the
// kernel and handed back on free, so a step pays a page fault per 4 KiB of
// every copy (several times the cost of the copying itself). Keeping
// buffers below 32 MiB in the heap, and up to 64 MiB of freed memory at its
// top, lets the next step reuse them.

namespace zephra::utils {

// Call once from main(), before threads start; a no-op off glibc.
void keep_large_buffers_in_heap();

}  // namespace zephra::utils
