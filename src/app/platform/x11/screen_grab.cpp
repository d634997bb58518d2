#include "app/platform/x11/screen_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

namespace zephra::platform::x11 {

namespace {

std::atomic<bool> g_force_plain{false};

// Xlib's default error handler ends the process; around the calls that may
// fail for reasons outside our control (shared memory refused by a remote
// server) a trap records the error instead. Handlers are process-wide, so
// traps do not overlap.
std::mutex g_trap_mutex;
int g_trapped_error = 0;

int trap_handler(Display*, XErrorEvent* e) {
    g_trapped_error = e->error_code;
    return 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* d) : d_(d), lock_(g_trap_mutex) {
        XSync(d_, False);
        g_trapped_error = 0;
        old_ = XSetErrorHandler(trap_handler);
    }
    // Syncs and answers the first error seen since the trap was set (0: none).
    int finish() {
        XSync(d_, False);
        XSetErrorHandler(old_);
        old_ = nullptr;
        done_ = true;
        return g_trapped_error;
    }
    ~ErrorTrap() {
        if (!done_) finish();
    }

private:
    Display* d_;
    std::unique_lock<std::mutex> lock_;
    int (*old_)(Display*, XErrorEvent*) = nullptr;
    bool done_ = false;
};

int mask_shift(unsigned long mask) {
    int s = 0;
    if (!mask) return 0;
    while (!(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

int mask_bits(unsigned long mask) {
    int n = 0;
    while (mask) {
        n += int(mask & 1);
        mask >>= 1;
    }
    return n;
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    const unsigned long v = (pixel & mask) >> mask_shift(mask);
    const int bits = mask_bits(mask);
    if (bits >= 8) return std::uint8_t(v >> (bits - 8));
    return std::uint8_t((v * 255) / ((1ul << bits) - 1));
}

// Reorders one row of BGRX pixels (32 bits each, little-endian words
// 0x00RRGGBB) into packed RGB, four pixels (16 bytes in, 12 out) at a time
// with whole-word loads and stores, the rest one pixel at a time.
void bgrx_row_to_rgb(const std::uint8_t* src, std::uint8_t* dst, int w) {
    int x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; x + 4 <= w; x += 4, src += 16, dst += 12) {
            std::uint32_t p[4];
            std::memcpy(p, src, 16);
            // 0x00RRGGBB -> 0x00BBGGRR: R, G, B in memory order.
            for (auto& v : p) v = ((v >> 16) & 0xffu) | (v & 0xff00u) | ((v & 0xffu) << 16);
            const std::uint32_t out[3] = {p[0] | (p[1] << 24), (p[1] >> 8) | (p[2] << 16), (p[2] >> 16) | (p[3] << 8)};
            std::memcpy(dst, out, 12);
        }
    }
    for (; x < w; ++x, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
    }
}

// Packs an XImage into RGB. The common layout (32 bits per pixel, red in
// bits 16-23, green 8-15, blue 0-7, little-endian: BGRX in memory) is
// reordered directly; anything else goes through the image's masks. Every
// byte of `out.rgb` is written, so a reused buffer needs no clearing.
void to_rgb(XImage* img, RgbFrame& out) {
    const int w = img->width, h = img->height;
    out.width = w;
    out.height = h;
    out.rgb.resize(std::size_t(w) * h * 3);
    std::uint8_t* dst = out.rgb.data();
    const bool bgrx = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                      img->green_mask == 0xff00 && img->blue_mask == 0xff;
    if (bgrx) {
        for (int y = 0; y < h; ++y, dst += std::size_t(w) * 3) {
            bgrx_row_to_rgb(reinterpret_cast<const std::uint8_t*>(img->data) + std::size_t(y) * img->bytes_per_line,
                            dst, w);
        }
        return;
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x, dst += 3) {
            const unsigned long p = XGetPixel(img, x, y);
            dst[0] = channel(p, img->red_mask);
            dst[1] = channel(p, img->green_mask);
            dst[2] = channel(p, img->blue_mask);
        }
    }
}

}  // namespace

struct ScreenGrabber::State {
    Display* dpy = nullptr;
    Window root = 0;
    int screen_w = 0;
    int screen_h = 0;
    bool shm_ok = false;
    XImage* shm_image = nullptr;
    XShmSegmentInfo shm{};
    int shm_w = 0;
    int shm_h = 0;
    // Frames handed out before, kept to be filled again once nobody else
    // holds them: a grab then writes into memory already mapped instead of
    // a fresh, zero-filled 6 MB buffer. Two, because a caller typically keeps
    // the last frame while it asks for the next one.
    std::array<std::shared_ptr<RgbFrame>, 2> spare;
    std::size_t next_spare = 0;

    // A frame to fill: a kept one that only this grabber still holds, else a
    // new one that takes the place of the older kept frame.
    std::shared_ptr<RgbFrame> frame_to_fill() {
        for (auto& f : spare) {
            if (f && f.use_count() == 1) {
                // Pairs with the release of the last other holder's
                // reference: its reads of the pixels come before our writes.
                std::atomic_thread_fence(std::memory_order_acquire);
                return f;
            }
        }
        auto fresh = std::make_shared<RgbFrame>();
        spare[next_spare] = fresh;
        next_spare = (next_spare + 1) % spare.size();
        return fresh;
    }

    void drop_shm_image() {
        if (!shm_image) return;
        XShmDetach(dpy, &shm);
        shm_image->data = nullptr;  // the segment is not XDestroyImage's to free
        XDestroyImage(shm_image);
        shmdt(shm.shmaddr);
        shm_image = nullptr;
    }

    // A shared-memory image of w x h, made once per size. False when the
    // server refuses it: grabs then go through XGetImage.
    bool ensure_shm_image(int w, int h) {
        if (shm_image && shm_w == w && shm_h == h) return true;
        drop_shm_image();
        const int scr = DefaultScreen(dpy);
        XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, nullptr, &shm,
                                      unsigned(w), unsigned(h));
        if (!img) return false;
        shm.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * h, IPC_CREAT | 0600);
        if (shm.shmid < 0) {
            XDestroyImage(img);
            return false;
        }
        shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        shm.readOnly = False;
        if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(shm.shmid, IPC_RMID, nullptr);
            img->data = nullptr;
            XDestroyImage(img);
            return false;
        }
        ErrorTrap trap(dpy);
        const Bool attached = XShmAttach(dpy, &shm);
        const int err = trap.finish();
        // The segment goes away by itself once both sides have detached.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (!attached || err) {
            shmdt(shm.shmaddr);
            img->data = nullptr;
            XDestroyImage(img);
            return false;
        }
        shm_image = img;
        shm_w = w;
        shm_h = h;
        return true;
    }
};

void ScreenGrabber::force_plain_get_image_for_tests(bool on) { g_force_plain = on; }

ScreenGrabber::ScreenGrabber(const std::string& display_name) : s_(std::make_unique<State>()) {
    s_->dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!s_->dpy) throw std::runtime_error("cannot open X display " + std::string(XDisplayName(display_name.c_str())));
    const int scr = DefaultScreen(s_->dpy);
    s_->root = RootWindow(s_->dpy, scr);
    s_->screen_w = DisplayWidth(s_->dpy, scr);
    s_->screen_h = DisplayHeight(s_->dpy, scr);
    s_->shm_ok = !g_force_plain && XShmQueryExtension(s_->dpy);
}

ScreenGrabber::~ScreenGrabber() {
    if (!s_->dpy) return;
    s_->drop_shm_image();
    XCloseDisplay(s_->dpy);
}

bool ScreenGrabber::uses_shared_memory() const { return s_->shm_ok; }

std::vector<MonitorRect> ScreenGrabber::monitors() const {
    std::vector<MonitorRect> out;
    int ev = 0, er = 0;
    if (XRRQueryExtension(s_->dpy, &ev, &er)) {
        int n = 0;
        XRRMonitorInfo* mons = XRRGetMonitors(s_->dpy, s_->root, True, &n);
        for (int i = 0; mons && i < n; ++i) {
            MonitorRect m;
            m.left = mons[i].x;
            m.top = mons[i].y;
            m.width = mons[i].width;
            m.height = mons[i].height;
            m.primary = mons[i].primary;
            if (char* nm = XGetAtomName(s_->dpy, mons[i].name)) {
                m.name = nm;
                XFree(nm);
            }
            out.push_back(m);
        }
        if (mons) XRRFreeMonitors(mons);
    }
    if (out.empty()) out.push_back({0, 0, s_->screen_w, s_->screen_h, true, "screen"});
    return out;
}

MonitorRect ScreenGrabber::primary_monitor() const {
    const auto all = monitors();
    for (const auto& m : all)
        if (m.primary) return m;
    return all.front();
}

FramePtr ScreenGrabber::grab(const MonitorRect& area) {
    const int x0 = std::clamp(area.left, 0, s_->screen_w);
    const int y0 = std::clamp(area.top, 0, s_->screen_h);
    const int x1 = std::clamp(area.left + area.width, 0, s_->screen_w);
    const int y1 = std::clamp(area.top + area.height, 0, s_->screen_h);
    const int w = x1 - x0, h = y1 - y0;
    if (w <= 0 || h <= 0) throw std::runtime_error("capture area lies outside the screen");

    std::shared_ptr<RgbFrame> frame = s_->frame_to_fill();
    if (s_->shm_ok && s_->ensure_shm_image(w, h)) {
        ErrorTrap trap(s_->dpy);
        const Bool ok = XShmGetImage(s_->dpy, s_->root, s_->shm_image, x0, y0, AllPlanes);
        if (trap.finish() == 0 && ok) {
            to_rgb(s_->shm_image, *frame);
            return frame;
        }
        // The server stopped serving shared memory: plain grabs from now on.
        s_->drop_shm_image();
        s_->shm_ok = false;
    } else {
        s_->shm_ok = false;
    }

    ErrorTrap trap(s_->dpy);
    XImage* img = XGetImage(s_->dpy, s_->root, x0, y0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    const int err = trap.finish();
    if (!img || err) {
        if (img) XDestroyImage(img);
        throw std::runtime_error("XGetImage failed (X error " + std::to_string(err) + ")");
    }
    to_rgb(img, *frame);
    XDestroyImage(img);
    return frame;
}

}  // namespace zephra::platform::x11
