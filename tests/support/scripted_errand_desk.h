#pragma once

// A scripted stand-in for desktop control: every operation is written into
// `calls` in order ("click(200,400,left)", "sleep(0.2)", ...), model points
// map to twice their value (a 2560x1440 screen seen at 1280x720), captures
// answer a small white PNG and waits return at once.

#include "app/tools/desktop/screen_errand.h"

#include <QBuffer>
#include <QImage>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zephra::test {

inline std::string white_png_b64(int w = 1280, int h = 720) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return png.toBase64().toStdString();
}

class ScriptedDesk final : public tools::ErrandDesk {
public:
    std::vector<std::string> calls;
    std::string os = "linux";
    std::string inject_mode = "single";
    bool type_ok = true;
    bool post_ok = true;
    int captures = 0;
    bool fail_capture = false;
    // Runs before every recorded operation (a test flips its stop there).
    std::function<void(const std::string&)> on_call;
    std::string png = white_png_b64();

    void note(const std::string& c) {
        calls.push_back(c);
        if (on_call) on_call(c);
    }
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("sleep", 0) != 0 && c != "ensure" && c.rfind("map", 0) != 0 && c != "capture") out.push_back(c);
        return out;
    }
    std::vector<std::string> sleeps() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("sleep", 0) == 0) out.push_back(c);
        return out;
    }

    std::string capture_screenshot_base64(int, int) override {
        note("capture");
        ++captures;
        if (fail_capture) throw std::runtime_error("grab refused");
        return png;
    }
    void ensure_imports() override { note("ensure"); }
    std::pair<int, int> to_screen_xy(long long x, long long y) override {
        note("map(" + std::to_string(x) + "," + std::to_string(y) + ")");
        return {static_cast<int>(2 * x), static_cast<int>(2 * y)};
    }
    void click(int x, int y, const std::string& b) override {
        note("click(" + std::to_string(x) + "," + std::to_string(y) + "," + b + ")");
    }
    void double_click(int x, int y, const std::string& b) override {
        note("double_click(" + std::to_string(x) + "," + std::to_string(y) + "," + b + ")");
    }
    void glide(int x, int y, double s) override {
        note("glide(" + std::to_string(x) + "," + std::to_string(y) + "," + fmt(s) + ")");
    }
    void mouse_down(const std::string& b) override { note("down(" + b + ")"); }
    void mouse_up(const std::string& b) override { note("up(" + b + ")"); }
    void vscroll(int u) override { note("vscroll(" + std::to_string(u) + ")"); }
    void hscroll(int n) override { note("hscroll(" + std::to_string(n) + ")"); }
    void hscroll_win32(long long u) override { note("hscroll_win32(" + std::to_string(u) + ")"); }
    void tap(const std::string& k) override { note("tap(" + k + ")"); }
    void chord(const std::vector<std::string>& keys, double interval) override {
        note("chord(" + join(keys) + "," + fmt(interval) + ")");
    }
    bool type_text(const std::string& t) override {
        note("type(" + t + ")");
        return type_ok && !t.empty();
    }
    std::vector<std::string> normalize_press_keys(const std::vector<std::string>& keys) override {
        std::vector<std::string> out;
        for (auto k : keys) {
            for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (k == "return") k = "enter";
            if (k == "ctrl" && os == "darwin") k = "command";
            out.push_back(k);
        }
        return out;
    }
    bool post_hotkey(const std::vector<std::string>& keys, double) override {
        note("post(" + join(keys) + ")");
        return post_ok;
    }
    std::string last_inject_mode() override { return inject_mode; }
    std::string platform() override { return os; }
    bool sleep(double s, const tools::StopCheck& stop) override {
        note("sleep(" + fmt(s) + ")");
        return !(stop && stop());
    }

private:
    static std::string join(const std::vector<std::string>& v) {
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "+" : "") + v[i];
        return out;
    }
    static std::string fmt(double s) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", s);
        return buf;
    }
};

}  // namespace zephra::test
