#include "app/diag/console.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace zephra::diag {

namespace {

std::string vformat(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n <= 0) return {};
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

void write_line(ConsoleStream stream, std::string_view line) {
    std::string out(line);
    out += '\n';
    console_write(stream, out);
}

void write_formatted(ConsoleStream stream, const char* format, va_list args) {
    console_write(stream, vformat(format, args));
}

}  // namespace

void console_write(ConsoleStream stream, std::string_view text) {
    std::FILE* f = stream == ConsoleStream::error ? stderr : stdout;
    // One write per text: stdio locks the stream for the whole call.
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

void console_line(std::string_view line) { write_line(ConsoleStream::out, line); }

void console_error_line(std::string_view line) { write_line(ConsoleStream::error, line); }

void console_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_formatted(ConsoleStream::out, format, args);
    va_end(args);
}

void console_error_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_formatted(ConsoleStream::error, format, args);
    va_end(args);
}

}  // namespace zephra::diag
