#include "win_fixtures.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace zephra::wintest {

namespace {

constexpr wchar_t kClassName[] = L"ZephraProbeWindow";
constexpr UINT kActivate = WM_APP + 1;
constexpr UINT kReadEdit = WM_APP + 2;

COLORREF colorref(std::uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

LRESULT CALLBACK probe_proc(HWND h, UINT message, WPARAM w, LPARAM l) {
    auto* probe = reinterpret_cast<ProbeWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    auto point = [l] {
        return std::to_string(static_cast<short>(LOWORD(l))) + " " + std::to_string(static_cast<short>(HIWORD(l)));
    };
    switch (message) {
        case WM_NCCREATE: {
            const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(l);
            SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
            break;
        }
        case WM_LBUTTONDOWN: probe->log("WM_LBUTTONDOWN " + point()); return 0;
        case WM_LBUTTONUP: probe->log("WM_LBUTTONUP " + point()); return 0;
        case WM_RBUTTONDOWN: probe->log("WM_RBUTTONDOWN " + point()); return 0;
        case WM_RBUTTONUP: probe->log("WM_RBUTTONUP " + point()); return 0;
        case WM_MOUSEMOVE: probe->log("WM_MOUSEMOVE " + point()); return 0;
        case WM_MBUTTONDOWN: probe->log("WM_MBUTTONDOWN " + point()); return 0;
        case WM_MBUTTONUP: probe->log("WM_MBUTTONUP " + point()); return 0;
        case WM_MOUSEWHEEL: probe->log("WM_MOUSEWHEEL " + std::to_string(GET_WHEEL_DELTA_WPARAM(w))); return 0;
        case WM_KEYDOWN: probe->log("WM_KEYDOWN " + std::to_string(w)); return 0;
        case WM_KEYUP: probe->log("WM_KEYUP " + std::to_string(w)); return 0;
        case WM_CHAR: probe->log("WM_CHAR " + std::to_string(w)); return 0;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(h, &ps);
            RECT r;
            GetClientRect(h, &r);
            const int mx = r.right / 2, my = r.bottom / 2;
            const RECT quarters[4] = {{0, 0, mx, my}, {mx, 0, r.right, my}, {0, my, mx, r.bottom}, {mx, my, r.right, r.bottom}};
            const auto* options = reinterpret_cast<const std::uint32_t*>(GetPropW(h, L"colors"));
            for (int i = 0; i < 4; ++i) {
                HBRUSH b = CreateSolidBrush(colorref(options ? options[i] : 0));
                FillRect(dc, &quarters[i], b);
                DeleteObject(b);
            }
            EndPaint(h, &ps);
            return 0;
        }
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: break;
    }
    return DefWindowProcW(h, message, w, l);
}

}  // namespace

std::string utf8(const std::wstring& s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

ProbeWindow::ProbeWindow(ProbeOptions options) : options_(options) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ready_; });
}

ProbeWindow::~ProbeWindow() {
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
}

void ProbeWindow::run() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == kActivate) {
            auto* self = reinterpret_cast<ProbeWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
            SetForegroundWindow(h);
            SetActiveWindow(h);
            SetFocus(self && self->edit_ ? self->edit_ : h);
            return 0;
        }
        if (m == kReadEdit) {
            auto* out = reinterpret_cast<std::wstring*>(l);
            auto* self = reinterpret_cast<ProbeWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
            const int n = GetWindowTextLengthW(self->edit_);
            out->assign(static_cast<std::size_t>(n) + 1, L'\0');
            GetWindowTextW(self->edit_, out->data(), n + 1);
            out->resize(static_cast<std::size_t>(n));
            return 0;
        }
        return probe_proc(h, m, w, l);
    };
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    RegisterClassW(&wc);  // a second registration fails harmlessly
    HWND h = CreateWindowExW(WS_EX_TOPMOST, kClassName, L"probe", WS_POPUP, options_.x, options_.y, options_.width,
                             options_.height, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (h) {
        SetPropW(h, L"colors", reinterpret_cast<HANDLE>(options_.colors));
        if (options_.edit)
            edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0,
                                    options_.width, options_.height, h, nullptr, GetModuleHandleW(nullptr), nullptr);
        ShowWindow(h, SW_SHOW);
        UpdateWindow(h);
    }
    {
        std::lock_guard lock(mutex_);
        hwnd_ = h;
        ready_ = true;
    }
    changed_.notify_all();
    if (!h) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_KEYDOWN && msg.hwnd == edit_) log("WM_KEYDOWN " + std::to_string(msg.wParam));
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    RemovePropW(h, L"colors");
}

void ProbeWindow::log(const std::string& line) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(line);
    }
    changed_.notify_all();
}

std::vector<std::string> ProbeWindow::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

bool ProbeWindow::wait_for_event(const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        for (const auto& e : events_)
            if (e == line) return true;
        return false;
    });
}

std::string ProbeWindow::last_pointer_line() {
    std::lock_guard lock(mutex_);
    for (auto e = events_.rbegin(); e != events_.rend(); ++e)
        if (e->starts_with("WM_MOUSEMOVE ")) return *e;
    return {};
}

bool ProbeWindow::settle_pointer(int cx, int cy, const std::function<void(int, int)>& move) {
    const std::string line = "WM_MOUSEMOVE " + std::to_string(cx) + " " + std::to_string(cy);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        move(options_.x + cx, options_.y + cy);
        if (!wait_until([&] { return last_pointer_line() == line; }, std::chrono::seconds(2))) continue;
        // Still there after a quiet moment: what the X server queued before
        // the move has been handled.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (last_pointer_line() == line) return true;
    }
    return false;
}

std::string ProbeWindow::edit_text() {
    if (!edit_) return {};
    std::wstring text;
    SendMessageW(hwnd_, kReadEdit, 0, reinterpret_cast<LPARAM>(&text));
    return utf8(text);
}

bool ProbeWindow::wait_for_edit_text(const std::string& text, std::chrono::milliseconds limit) {
    return wait_until([&] { return edit_text() == text; }, limit);
}

bool ProbeWindow::activate() {
    if (!hwnd_) return false;
    SendMessageW(hwnd_, kActivate, 0, 0);
    return wait_until([this] { return GetForegroundWindow() == hwnd_; }, std::chrono::seconds(3));
}

TempDir::TempDir() {
    wchar_t base[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, base);
    std::wstring dir = std::wstring(base, n) + L"zephra-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                       std::to_wstring(GetTickCount64());
    std::filesystem::create_directories(dir);
    path_ = dir;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace zephra::wintest

namespace zephra::wintest {
namespace {

// The system's display driver comes up with the first window of a process
// (until then the cursor cannot be placed): this program shows and closes
// one window before any test, as every desktop program has its windows.
class DisplayReady : public ::testing::Environment {
public:
    void SetUp() override {
        ProbeWindow first(ProbeOptions{.x = 0, .y = 0, .width = 8, .height = 8});
        wait_until([] {
            SetCursorPos(5, 5);
            POINT p{};
            return GetCursorPos(&p) && p.x == 5 && p.y == 5;
        });
    }
};

[[maybe_unused]] ::testing::Environment* const display_ready = ::testing::AddGlobalTestEnvironment(new DisplayReady);

}  // namespace
}  // namespace zephra::wintest
