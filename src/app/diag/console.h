#pragma once

// The program's console: everything the program prints goes through
// console_write, one whole text at a time, flushed at once, never
// interleaved with another thread's text. Standard output carries the
// progress lines; standard error the failures that were always printed
// there (and Qt's own messages, routed here by route_qt_messages()).
//
//   console_line("[auth] signed in");                    // stdout, adds "\n"
//   console_error_line("[storage] ...");                 // stderr, adds "\n"
//   console_line_of("[FrameDigest] started, fps=", fps); // parts as an ostream writes them
//   console_printf("[Monitor] Using monitor %d\n", n);   // printf-style, text as given

#include <sstream>
#include <string>
#include <string_view>

namespace zephra::diag {

enum class ConsoleStream { out, error };

// The one writer: `text` exactly as given, in one write, then a flush.
void console_write(ConsoleStream stream, std::string_view text);

void console_line(std::string_view line);
void console_error_line(std::string_view line);

template <class... Parts>
std::string console_text_of(const Parts&... parts) {
    std::ostringstream os;
    (os << ... << parts);
    return os.str();
}
template <class... Parts>
void console_line_of(const Parts&... parts) {
    console_line(console_text_of(parts...));
}
template <class... Parts>
void console_error_line_of(const Parts&... parts) {
    console_error_line(console_text_of(parts...));
}

void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void console_error_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Qt's messages (qDebug, qWarning, logging categories) go through
// console_write to standard error in Qt's own format. Called once at
// start-up; tests that read categories install their own handler. (It
// lives in console_qt.cpp so the rest of the writer builds without Qt.)
void route_qt_messages();

}  // namespace zephra::diag
