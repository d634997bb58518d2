#include "app/platform/x11/xtest_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zephra::platform::x11 {

namespace {

// Xlib's default error handler ends the process; ours remembers the error
// so the call that caused it can fail instead.
std::atomic<int> g_last_error{0};
int record_error(Display*, XErrorEvent* e) {
    g_last_error.store(e->error_code ? e->error_code : -1);
    return 0;
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(record_error); });
}

struct NamedKey {
    const char* name;
    KeySym sym;
};

constexpr NamedKey kNamedKeys[] = {
    {"enter", XK_Return},      {"return", XK_Return},     {"tab", XK_Tab},           {"space", XK_space},
    {"esc", XK_Escape},        {"escape", XK_Escape},     {"backspace", XK_BackSpace}, {"delete", XK_Delete},
    {"del", XK_Delete},        {"insert", XK_Insert},     {"home", XK_Home},         {"end", XK_End},
    {"pageup", XK_Prior},      {"pgup", XK_Prior},        {"pagedown", XK_Next},     {"pgdn", XK_Next},
    {"up", XK_Up},             {"down", XK_Down},         {"left", XK_Left},         {"right", XK_Right},
    {"shift", XK_Shift_L},     {"shiftleft", XK_Shift_L}, {"shiftright", XK_Shift_R}, {"ctrl", XK_Control_L},
    {"control", XK_Control_L}, {"ctrlleft", XK_Control_L}, {"ctrlright", XK_Control_R}, {"alt", XK_Alt_L},
    {"altleft", XK_Alt_L},     {"altright", XK_Alt_R},    {"option", XK_Alt_L},      {"win", XK_Super_L},
    {"winleft", XK_Super_L},   {"winright", XK_Super_R},  {"super", XK_Super_L},     {"command", XK_Super_L},
    {"cmd", XK_Super_L},       {"meta", XK_Super_L},      {"capslock", XK_Caps_Lock}, {"numlock", XK_Num_Lock},
    {"scrolllock", XK_Scroll_Lock}, {"printscreen", XK_Print}, {"prtsc", XK_Print},   {"print", XK_Print},
    {"pause", XK_Pause},       {"menu", XK_Menu},         {"apps", XK_Menu},
    {"volumeup", 0x1008FF13},  {"volumedown", 0x1008FF11}, {"volumemute", 0x1008FF12}, {"playpause", 0x1008FF14},
    {"nexttrack", 0x1008FF17}, {"prevtrack", 0x1008FF16},
};

// Decodes one UTF-8 sequence at s[i]; -1 for a broken one (i moves on by one).
long next_code_point(const std::string& s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return -1;
    }
    long cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

KeySym sym_for_code_point(long cp) {
    if (cp == '\n' || cp == '\r') return XK_Return;
    if (cp == '\t') return XK_Tab;
    if (cp == 0x08) return XK_BackSpace;
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
    if (cp > 0xFF && cp <= 0x10FFFF) return static_cast<KeySym>(0x01000000 | cp);
    return NoSymbol;
}

}  // namespace

struct XTestInput::Impl {
    std::mutex mutex;
    Display* dpy = nullptr;
    Window root = 0;
    int rr_event_base = -1;
    bool has_xfixes = false;
    bool has_shm = false;
    std::uint64_t generation = 0;
    std::uint64_t layout_signature = 0;
    int fail_key_event = 0;  // tests

    // Spare key codes for characters the keyboard map lacks.
    std::vector<KeyCode> spare;
    std::map<KeySym, KeyCode> bound;
    std::deque<KeyCode> bound_order;

    // Shared-memory image kept for repeated grabs of one size.
    XShmSegmentInfo shm{};
    XImage* shm_image = nullptr;
    int shm_w = 0, shm_h = 0;

    ~Impl() {
        if (!dpy) return;
        release_shm();
        unbind_all();
        XCloseDisplay(dpy);
    }

    void release_shm() {
        if (!shm_image) return;
        XShmDetach(dpy, &shm);
        XDestroyImage(shm_image);
        shmdt(shm.shmaddr);
        shm_image = nullptr;
        shm_w = shm_h = 0;
    }

    void drain_events() {
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (rr_event_base >= 0 &&
                (ev.type == rr_event_base + RRScreenChangeNotify || ev.type == rr_event_base + RRNotify)) {
                XRRUpdateConfiguration(&ev);
                ++generation;
            }
        }
    }

    void find_spare_codes() {
        int min_kc = 0, max_kc = 0, per = 0;
        XDisplayKeycodes(dpy, &min_kc, &max_kc);
        KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
        if (!map) return;
        for (int kc = max_kc; kc >= min_kc; --kc) {
            bool empty = true;
            for (int j = 0; j < per; ++j) empty = empty && map[(kc - min_kc) * per + j] == NoSymbol;
            if (empty) spare.push_back(static_cast<KeyCode>(kc));
        }
        XFree(map);
    }

    KeySym resolve(const std::string& name) const {
        for (const auto& k : kNamedKeys)
            if (name == k.name) return k.sym;
        if (name.empty()) return NoSymbol;
        std::size_t i = 0;
        const long cp = next_code_point(name, i);
        if (cp >= 0 && i == name.size()) return sym_for_code_point(cp);
        if (name.size() >= 2 && (name[0] == 'f' || name[0] == 'F')) {
            const std::string digits = name.substr(1);
            if (digits.find_first_not_of("0123456789") == std::string::npos && digits.size() <= 2) {
                const int n = std::stoi(digits);
                if (n >= 1 && n <= 35) return XK_F1 + (n - 1);
            }
        }
        return XStringToKeysym(name.c_str());
    }

    void send_key(KeyCode kc, bool down) {
        if (fail_key_event > 0 && --fail_key_event == 0)
            throw std::runtime_error("key event could not be sent");
        if (!XTestFakeKeyEvent(dpy, kc, down ? True : False, CurrentTime))
            throw std::runtime_error("key event could not be sent");
    }

    // The key code for `sym` and whether Shift is needed; binds a spare key
    // code when the map has none.
    std::pair<KeyCode, bool> code_for(KeySym sym) {
        if (auto it = bound.find(sym); it != bound.end()) return {it->second, false};
        const KeyCode kc = XKeysymToKeycode(dpy, sym);
        if (kc != 0) {
            if (XkbKeycodeToKeysym(dpy, kc, 0, 0) == sym) return {kc, false};
            if (XkbKeycodeToKeysym(dpy, kc, 0, 1) == sym) return {kc, true};
        }
        if (spare.empty()) return {0, false};
        KeyCode code;
        if (bound.size() < spare.size()) {
            code = spare[bound.size()];
        } else {
            // Every spare code is in use: give the oldest binding time to be
            // read by its client before it changes.
            XSync(dpy, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            code = bound_order.front();
            bound_order.pop_front();
            for (auto it = bound.begin(); it != bound.end(); ++it)
                if (it->second == code) {
                    bound.erase(it);
                    break;
                }
        }
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(dpy, code, 2, syms, 1);
        XSync(dpy, False);
        // Clients reload their keymap on the change notification: give them
        // the moment before the key arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        bound[sym] = code;
        bound_order.push_back(code);
        return {code, false};
    }

    void unbind_all() {
        if (bound.empty()) return;
        for (const auto& [sym, code] : bound) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(dpy, code, 2, none, 1);
        }
        bound.clear();
        bound_order.clear();
        XSync(dpy, False);
    }

    void key_sym(KeySym sym, bool down) {
        const auto [kc, shift] = code_for(sym);
        if (kc == 0) throw std::runtime_error("no key code for the key");
        const KeyCode shift_kc = shift ? XKeysymToKeycode(dpy, XK_Shift_L) : 0;
        if (down) {
            if (shift_kc) send_key(shift_kc, true);
            send_key(kc, true);
        } else {
            send_key(kc, false);
            if (shift_kc) send_key(shift_kc, false);
        }
        XFlush(dpy);
    }
};

XTestInput::XTestInput(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
XTestInput::~XTestInput() = default;

std::unique_ptr<XTestInput> XTestInput::open() {
    install_error_handler();
    auto d = std::make_unique<Impl>();
    d->dpy = XOpenDisplay(nullptr);
    if (!d->dpy) throw std::runtime_error("cannot open the X display (is DISPLAY set?)");
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d->dpy, &ev, &err, &major, &minor))
        throw std::runtime_error("the X server has no XTest extension");
    d->root = DefaultRootWindow(d->dpy);
    if (XRRQueryExtension(d->dpy, &ev, &err)) {
        d->rr_event_base = ev;
        XRRSelectInput(d->dpy, d->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    if (XFixesQueryExtension(d->dpy, &ev, &err)) {
        int fmaj = 0, fmin = 0;
        d->has_xfixes = XFixesQueryVersion(d->dpy, &fmaj, &fmin) && fmaj >= 1;
    }
    d->has_shm = XShmQueryExtension(d->dpy);
    d->find_spare_codes();
    XSync(d->dpy, False);
    return std::unique_ptr<XTestInput>(new XTestInput(std::move(d)));
}

QRect XTestInput::primary_monitor() {
    std::lock_guard lock(d_->mutex);
    d_->drain_events();
    QRect r(0, 0, DisplayWidth(d_->dpy, DefaultScreen(d_->dpy)), DisplayHeight(d_->dpy, DefaultScreen(d_->dpy)));
    if (d_->rr_event_base >= 0) {
        int n = 0;
        if (XRRMonitorInfo* mons = XRRGetMonitors(d_->dpy, d_->root, True, &n)) {
            int pick = -1;
            for (int i = 0; i < n; ++i)
                if (mons[i].primary) pick = pick < 0 ? i : pick;
            if (pick < 0 && n > 0) pick = 0;
            if (pick >= 0) r = QRect(mons[pick].x, mons[pick].y, mons[pick].width, mons[pick].height);
            XRRFreeMonitors(mons);
        }
    }
    return r;
}

std::uint64_t XTestInput::layout_generation() {
    std::lock_guard lock(d_->mutex);
    d_->drain_events();
    // Not every change is announced (a monitor defined with --setmonitor
    // sends no notification), so the monitor list itself is compared too.
    std::uint64_t sig = 1469598103934665603ull;
    auto mix = [&sig](long v) { sig = (sig ^ static_cast<std::uint64_t>(v)) * 1099511628211ull; };
    mix(DisplayWidth(d_->dpy, DefaultScreen(d_->dpy)));
    mix(DisplayHeight(d_->dpy, DefaultScreen(d_->dpy)));
    if (d_->rr_event_base >= 0) {
        int n = 0;
        if (XRRMonitorInfo* mons = XRRGetMonitors(d_->dpy, d_->root, True, &n)) {
            for (int i = 0; i < n; ++i) {
                mix(mons[i].x), mix(mons[i].y), mix(mons[i].width), mix(mons[i].height), mix(mons[i].primary);
            }
            XRRFreeMonitors(mons);
        }
        mix(n);
    }
    if (sig != d_->layout_signature) {
        if (d_->layout_signature != 0) ++d_->generation;
        d_->layout_signature = sig;
    }
    return d_->generation;
}

QPoint XTestInput::pointer() {
    std::lock_guard lock(d_->mutex);
    if (d_->has_xfixes) {
        if (XFixesCursorImage* img = XFixesGetCursorImage(d_->dpy)) {
            const QPoint p(img->x, img->y);
            XFree(img);
            return p;
        }
    }
    Window r = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(d_->dpy, d_->root, &r, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

void XTestInput::move_to(int x, int y) {
    std::lock_guard lock(d_->mutex);
    XTestFakeMotionEvent(d_->dpy, -1, x, y, CurrentTime);
    XSync(d_->dpy, False);
}

void XTestInput::button(int number, bool down) {
    std::lock_guard lock(d_->mutex);
    XTestFakeButtonEvent(d_->dpy, static_cast<unsigned>(number), down ? True : False, CurrentTime);
    XFlush(d_->dpy);
}

void XTestInput::wheel(int vertical, int horizontal) {
    std::lock_guard lock(d_->mutex);
    auto clicks = [this](unsigned button, int signed_count) {
        // In 64 bits: the magnitude of INT_MIN does not fit an int.
        const long long n = signed_count < 0 ? -static_cast<long long>(signed_count) : signed_count;
        for (long long i = 0; i < n; ++i) {
            XTestFakeButtonEvent(d_->dpy, button, True, CurrentTime);
            XTestFakeButtonEvent(d_->dpy, button, False, CurrentTime);
        }
    };
    clicks(vertical > 0 ? 4 : 5, vertical);
    clicks(horizontal > 0 ? 7 : 6, horizontal);
    XFlush(d_->dpy);
}

bool XTestInput::key_known(const std::string& name) {
    std::lock_guard lock(d_->mutex);
    return d_->resolve(name) != NoSymbol;
}

void XTestInput::key(const std::string& name, bool down) {
    std::lock_guard lock(d_->mutex);
    const KeySym sym = d_->resolve(name);
    if (sym == NoSymbol) throw std::invalid_argument("unknown key name: '" + name + "'");
    d_->key_sym(sym, down);
}

bool XTestInput::type_text(const std::string& utf8) {
    std::lock_guard lock(d_->mutex);
    bool ok = true;
    try {
        for (std::size_t i = 0; i < utf8.size();) {
            const long cp = next_code_point(utf8, i);
            if (cp == '\r' && i < utf8.size() && utf8[i] == '\n') continue;  // CR LF is one line break
            const KeySym sym = cp < 0 ? NoSymbol : sym_for_code_point(cp);
            if (sym == NoSymbol || d_->code_for(sym).first == 0) {
                ok = false;
                continue;
            }
            d_->key_sym(sym, true);
            d_->key_sym(sym, false);
        }
    } catch (const std::exception&) {
        ok = false;
    }
    XSync(d_->dpy, False);
    if (!d_->bound.empty()) {
        // Let the clients translate the last keys before their codes go.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        d_->unbind_all();
    }
    return ok;
}

namespace {

// The grabbed pixels as an image: rows copied as they are when the server
// holds 32-bit little-endian RGB, each pixel read through its masks otherwise.
QImage image_of(XImage* img, int w, int h) {
    QImage out;
    if (img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
        img->blue_mask == 0xFF && img->byte_order == LSBFirst) {
        out = QImage(w, h, QImage::Format_RGB32);
        const int row = w * 4;
        for (int y = 0; y < h; ++y)
            std::memcpy(out.scanLine(y), img->data + static_cast<std::size_t>(y) * img->bytes_per_line, row);
    } else {
        out = QImage(w, h, QImage::Format_RGB888);
        const auto shift = [](unsigned long mask) {
            int s = 0;
            while (mask && !(mask & 1)) mask >>= 1, ++s;
            return std::pair<int, unsigned long>(s, mask);
        };
        const auto [rs, rm] = shift(img->red_mask);
        const auto [gs, gm] = shift(img->green_mask);
        const auto [bs, bm] = shift(img->blue_mask);
        for (int y = 0; y < h; ++y) {
            uchar* o = out.scanLine(y);
            for (int x = 0; x < w; ++x) {
                const unsigned long p = XGetPixel(img, x, y);
                o[3 * x] = static_cast<uchar>(rm ? ((p >> rs) & rm) * 255 / rm : 0);
                o[3 * x + 1] = static_cast<uchar>(gm ? ((p >> gs) & gm) * 255 / gm : 0);
                o[3 * x + 2] = static_cast<uchar>(bm ? ((p >> bs) & bm) * 255 / bm : 0);
            }
        }
    }
    return out;
}

}  // namespace

QImage XTestInput::grab(const QRect& want) {
    std::lock_guard lock(d_->mutex);
    Display* dpy = d_->dpy;
    const int scr = DefaultScreen(dpy);
    const QRect r = want.intersected(QRect(0, 0, DisplayWidth(dpy, scr), DisplayHeight(dpy, scr)));
    if (r.isEmpty()) throw std::runtime_error("the region to grab lies outside the screen");
    XImage* img = nullptr;
    bool own = false;
    if (d_->has_shm) {
        if (d_->shm_w != r.width() || d_->shm_h != r.height()) {
            d_->release_shm();
            XImage* si = XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, nullptr,
                                         &d_->shm, r.width(), r.height());
            if (si) {
                d_->shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(si->bytes_per_line) * si->height,
                                       IPC_CREAT | 0600);
                void* addr = d_->shm.shmid >= 0 ? shmat(d_->shm.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
                if (addr != reinterpret_cast<void*>(-1)) {
                    d_->shm.shmaddr = si->data = static_cast<char*>(addr);
                    d_->shm.readOnly = False;
                    g_last_error.store(0);
                    const bool attached = XShmAttach(dpy, &d_->shm);
                    XSync(dpy, False);
                    shmctl(d_->shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
                    if (attached && g_last_error.load() == 0) {
                        d_->shm_image = si;
                        d_->shm_w = r.width();
                        d_->shm_h = r.height();
                    } else {
                        shmdt(addr);
                        si->data = nullptr;
                        XDestroyImage(si);
                    }
                } else {
                    if (d_->shm.shmid >= 0) shmctl(d_->shm.shmid, IPC_RMID, nullptr);
                    XDestroyImage(si);
                }
            }
            if (!d_->shm_image) d_->has_shm = false;
        }
        if (d_->shm_image) {
            g_last_error.store(0);
            if (XShmGetImage(dpy, d_->root, d_->shm_image, r.x(), r.y(), AllPlanes) && (XSync(dpy, False), true) &&
                g_last_error.load() == 0)
                img = d_->shm_image;
        }
    }
    if (!img) {
        g_last_error.store(0);
        img = XGetImage(dpy, d_->root, r.x(), r.y(), static_cast<unsigned>(r.width()), static_cast<unsigned>(r.height()),
                        AllPlanes, ZPixmap);
        XSync(dpy, False);
        if (!img || g_last_error.load() != 0) {
            if (img) XDestroyImage(img);
            throw std::runtime_error("the X server refused the screen grab");
        }
        own = true;
    }
    QImage out = image_of(img, r.width(), r.height());
    if (own) XDestroyImage(img);
    if (out.isNull()) throw std::bad_alloc();
    return out;
}

void XTestInput::fail_key_event_for_tests(int nth) {
    std::lock_guard lock(d_->mutex);
    d_->fail_key_event = nth;
}

}  // namespace zephra::platform::x11
