// The GUI-agent operator's input layer on X11: XTest for synthetic input,
// XRandR for the monitor, XGetImage for its pixels, all on a display
// connection owned by the layer (so the run's thread never shares one).

#include "app/agents/uitars/operators/pointer_lib.h"
#include "app/utils/text.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <QString>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zephra::agents::uitars {

namespace {

KeySym keysym_for(const std::string& key) {
    static const std::map<std::string, KeySym> names = {
        {"enter", XK_Return},      {"escape", XK_Escape},     {"space", XK_space},        {"tab", XK_Tab},
        {"backspace", XK_BackSpace}, {"delete", XK_Delete},   {"home", XK_Home},          {"end", XK_End},
        {"pageup", XK_Prior},      {"pagedown", XK_Next},     {"up", XK_Up},              {"down", XK_Down},
        {"left", XK_Left},         {"right", XK_Right},       {"winleft", XK_Super_L},    {"winright", XK_Super_R},
        {"command", XK_Super_L},   {"ctrl", XK_Control_L},    {"ctrlleft", XK_Control_L}, {"ctrlright", XK_Control_R},
        {"shift", XK_Shift_L},     {"shiftleft", XK_Shift_L}, {"shiftright", XK_Shift_R}, {"alt", XK_Alt_L},
        {"altleft", XK_Alt_L},     {"altright", XK_Alt_R},    {"option", XK_Alt_L},       {"insert", XK_Insert},
        {"capslock", XK_Caps_Lock}, {"printscreen", XK_Print}, {",", XK_comma},           {".", XK_period},
        {"-", XK_minus},           {"=", XK_equal},           {"/", XK_slash},            {";", XK_semicolon},
        {"'", XK_apostrophe},      {"[", XK_bracketleft},     {"]", XK_bracketright},     {"\\", XK_backslash},
        {"`", XK_grave},           {"+", XK_plus},            {"menu", XK_Menu}};
    if (auto it = names.find(key); it != names.end()) return it->second;
    if (key.size() >= 2 && key[0] == 'f' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
        const int n = std::stoi(key.substr(1));
        if (n >= 1 && n <= 35) return XK_F1 + (n - 1);
    }
    const std::u32string cps = utils::decode_utf8(key);
    if (cps.size() == 1) {
        const char32_t cp = cps[0];
        if (cp >= 0x20 && cp <= 0x7E) return static_cast<KeySym>(cp);
        if (cp >= 0xA0 && cp <= 0xFF) return static_cast<KeySym>(cp);
        return static_cast<KeySym>(0x01000000 + cp);
    }
    const KeySym sym = XStringToKeysym(key.c_str());
    if (sym == NoSymbol) throw std::invalid_argument("unknown key name: " + key);
    return sym;
}

class X11PointerLib final : public PointerLib {
public:
    X11PointerLib() {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) throw std::runtime_error("cannot open the X display");
        int ev = 0, err = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(dpy_, &ev, &err, &major, &minor)) {
            XCloseDisplay(dpy_);
            throw std::runtime_error("the X server has no XTEST extension");
        }
    }
    ~X11PointerLib() override {
        if (dpy_) XCloseDisplay(dpy_);
    }

    std::string name() const override { return "xtest"; }

    QRect monitor() override {
        std::lock_guard lock(m_);
        const Window root = DefaultRootWindow(dpy_);
        int n = 0;
        XRRMonitorInfo* mons = XRRGetMonitors(dpy_, root, True, &n);
        QRect area;
        for (int i = 0; i < n && mons; ++i) {
            const QRect r(mons[i].x, mons[i].y, mons[i].width, mons[i].height);
            if (mons[i].primary) {
                area = r;
                break;
            }
            if (area.isNull()) area = r;
        }
        if (mons) XRRFreeMonitors(mons);
        if (area.isNull()) {
            const int scr = DefaultScreen(dpy_);
            area = QRect(0, 0, DisplayWidth(dpy_, scr), DisplayHeight(dpy_, scr));
        }
        return area;
    }

    QImage grab_monitor() override {
        const QRect area = monitor();
        std::lock_guard lock(m_);
        XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), area.x(), area.y(), static_cast<unsigned>(area.width()),
                                static_cast<unsigned>(area.height()), AllPlanes, ZPixmap);
        if (!img) throw std::runtime_error("XGetImage failed");
        QImage out(area.width(), area.height(), QImage::Format_RGB888);
        const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
                          img->blue_mask == 0xFF && img->byte_order == LSBFirst;
        for (int y = 0; y < area.height(); ++y) {
            uchar* dst = out.scanLine(y);
            if (fast) {
                const auto* src = reinterpret_cast<const unsigned char*>(img->data + static_cast<size_t>(y) * img->bytes_per_line);
                for (int x = 0; x < area.width(); ++x) {
                    dst[3 * x] = src[4 * x + 2];
                    dst[3 * x + 1] = src[4 * x + 1];
                    dst[3 * x + 2] = src[4 * x];
                }
            } else {
                for (int x = 0; x < area.width(); ++x) {
                    const unsigned long p = XGetPixel(img, x, y);
                    dst[3 * x] = static_cast<uchar>((p & img->red_mask) >> shift(img->red_mask));
                    dst[3 * x + 1] = static_cast<uchar>((p & img->green_mask) >> shift(img->green_mask));
                    dst[3 * x + 2] = static_cast<uchar>((p & img->blue_mask) >> shift(img->blue_mask));
                }
            }
        }
        XDestroyImage(img);
        return out;
    }

    void move_to(int x, int y, double duration) override {
        if (duration > 0) {
            // Glide in short steps from where the pointer is.
            int sx = x, sy = y;
            pointer(sx, sy);
            const int steps = std::max(1, static_cast<int>(duration / 0.01));
            for (int i = 1; i < steps; ++i) {
                warp(sx + (x - sx) * i / steps, sy + (y - sy) * i / steps);
                std::this_thread::sleep_for(std::chrono::duration<double>(duration / steps));
            }
        }
        warp(x, y);
    }

    void mouse_down(const std::string& button) override { click(button_number(button), True); }
    void mouse_up(const std::string& button) override { click(button_number(button), False); }

    void key_down(const std::string& key) override { key_event(keysym_for(key), True); }
    void key_up(const std::string& key) override { key_event(keysym_for(key), False); }

    void hotkey(const std::vector<std::string>& keys) override {
        std::vector<KeySym> syms;
        for (const auto& k : keys) syms.push_back(keysym_for(k));
        for (KeySym s : syms) key_event(s, True);
        for (auto it = syms.rbegin(); it != syms.rend(); ++it) key_event(*it, False);
    }

    void scroll(double units) override { wheel(units > 0 ? 4 : 5, units); }
    bool has_hscroll() const override { return true; }
    void hscroll(double units) override { wheel(units > 0 ? 7 : 6, units); }

    void type_text(const std::string& text, double interval) override {
        for (char32_t cp : utils::decode_utf8(text)) {
            const KeySym sym = cp == '\n' ? XK_Return : cp == '\t' ? XK_Tab : keysym_for(utils::encode_utf8(std::u32string(1, cp)));
            type_keysym(sym);
            if (interval > 0) std::this_thread::sleep_for(std::chrono::duration<double>(interval));
        }
    }

private:
    Display* dpy_ = nullptr;
    std::mutex m_;

    static int shift(unsigned long mask) {
        int s = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++s;
        }
        return s;
    }

    static unsigned button_number(const std::string& b) {
        if (b == "left") return 1;
        if (b == "middle") return 2;
        if (b == "right") return 3;
        throw std::invalid_argument("unknown mouse button: " + b);
    }

    void pointer(int& x, int& y) {
        std::lock_guard lock(m_);
        Window r, c;
        int wx, wy;
        unsigned mask;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &r, &c, &x, &y, &wx, &wy, &mask);
    }

    void warp(int x, int y) {
        std::lock_guard lock(m_);
        XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
        XSync(dpy_, False);
    }

    void click(unsigned button, Bool down) {
        std::lock_guard lock(m_);
        XTestFakeButtonEvent(dpy_, button, down, CurrentTime);
        XSync(dpy_, False);
    }

    void wheel(unsigned button, double units) {
        const auto notches = static_cast<int>(std::nearbyint(std::abs(units) / SCROLL_UNITS_PER_NOTCH));
        for (int i = 0; i < std::max(1, notches); ++i) {
            click(button, True);
            click(button, False);
        }
    }

    KeyCode keycode(KeySym sym) {
        const KeyCode kc = XKeysymToKeycode(dpy_, sym);
        if (kc == 0) throw std::invalid_argument("no key for keysym " + std::to_string(sym));
        return kc;
    }

    void key_event(KeySym sym, Bool down) {
        std::lock_guard lock(m_);
        XTestFakeKeyEvent(dpy_, keycode(sym), down, CurrentTime);
        XSync(dpy_, False);
    }

    // One character: its own key (with Shift when it is that key's second
    // symbol), or a spare key code mapped to it for the moment.
    void type_keysym(KeySym sym) {
        std::lock_guard lock(m_);
        KeyCode kc = XKeysymToKeycode(dpy_, sym);
        if (kc != 0) {
            const bool shifted = XkbKeycodeToKeysym(dpy_, kc, 0, 0) != sym && XkbKeycodeToKeysym(dpy_, kc, 0, 1) == sym;
            const KeyCode shift_kc = XKeysymToKeycode(dpy_, XK_Shift_L);
            if (shifted) XTestFakeKeyEvent(dpy_, shift_kc, True, CurrentTime);
            XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
            XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
            if (shifted) XTestFakeKeyEvent(dpy_, shift_kc, False, CurrentTime);
            XSync(dpy_, False);
            return;
        }
        int min_kc = 0, max_kc = 0, per = 0;
        XDisplayKeycodes(dpy_, &min_kc, &max_kc);
        KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
        int spare = 0;
        for (int k = max_kc; k >= min_kc && map; --k) {
            bool empty = true;
            for (int j = 0; j < per; ++j) empty &= map[(k - min_kc) * per + j] == NoSymbol;
            if (empty) {
                spare = k;
                break;
            }
        }
        if (map) XFree(map);
        if (!spare) throw std::runtime_error("no spare key code to type a character");
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(dpy_, spare, 2, syms, 1);
        XSync(dpy_, False);
        XTestFakeKeyEvent(dpy_, static_cast<unsigned>(spare), True, CurrentTime);
        XTestFakeKeyEvent(dpy_, static_cast<unsigned>(spare), False, CurrentTime);
        XSync(dpy_, False);
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(dpy_, spare, 2, none, 1);
        XSync(dpy_, False);
    }
};

}  // namespace

std::shared_ptr<PointerLib> make_x11_pointer_lib() { return std::make_shared<X11PointerLib>(); }

}  // namespace zephra::agents::uitars
