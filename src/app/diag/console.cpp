#include "app/diag/console.h"

#include <cstdio>
#include <string>

namespace zephra::diag {

void console_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    // One write per line: stdio locks the stream for the whole call.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace zephra::diag
