#pragma once

// Real windows of this test program for the Windows tests: a probe window on
// a thread of its own that logs the mouse and key messages it receives (in
// client coordinates), paints itself in four coloured quarters, and can hold
// an edit control with the keyboard focus.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/win/win32/win32_headers.h"

namespace zephra::wintest {

struct ProbeOptions {
    int x = 100, y = 100, width = 320, height = 200;
    // The quarters' colours, 0xRRGGBB: top left, top right, bottom left,
    // bottom right.
    std::uint32_t colors[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
    bool edit = false;  // an edit control filling the window, focused
};

class ProbeWindow {
public:
    explicit ProbeWindow(ProbeOptions options = {});
    ~ProbeWindow();
    ProbeWindow(const ProbeWindow&) = delete;
    ProbeWindow& operator=(const ProbeWindow&) = delete;

    HWND hwnd() const { return hwnd_; }
    // Lines such as "WM_LBUTTONDOWN 37 21", "WM_KEYDOWN 65", "WM_CHAR 233".
    std::vector<std::string> events();
    // Waits (bounded) until a logged line equals `line`.
    bool wait_for_event(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The edit control's text, read on the window's thread.
    std::string edit_text();
    // Waits (bounded) until the edit control holds `text`.
    bool wait_for_edit_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Puts the cursor at the client point with `move` (given screen
    // coordinates) and waits, bounded, until the window has taken it for
    // good. Under Wine the window's thread receives the X server's pointer
    // events late, and one queued before the move (the pointer entering the
    // newly mapped window, an earlier warp) puts the cursor back where it
    // was for a moment; a click sent then lands there.
    bool settle_pointer(int cx, int cy, const std::function<void(int, int)>& move);
    // Foreground and focus (to the edit control when there is one); true
    // when the window is the foreground window afterwards.
    bool activate();

    void log(const std::string& line);

private:
    void run();
    std::string last_pointer_line();

    ProbeOptions options_;
    HWND hwnd_ = nullptr;
    HWND edit_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    std::vector<std::string> events_;
};

// Polls `done` every 10 ms until it answers true or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

std::string utf8(const std::wstring& s);
std::wstring wide(const std::string& s);

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::wstring& path() const { return path_; }
    std::string path_utf8() const { return utf8(path_); }

private:
    std::wstring path_;
};

}  // namespace zephra::wintest
