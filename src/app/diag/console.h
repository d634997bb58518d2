#pragma once

// The program's console: one line at a time on standard output, flushed at
// once, never interleaved with another thread's line.

#include <string_view>

namespace zephra::diag {

void console_line(std::string_view line);

}  // namespace zephra::diag
