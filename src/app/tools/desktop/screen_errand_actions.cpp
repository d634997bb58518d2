// screen_errand: the line grammar's helpers and the seven direct actions
// (click, double_click, drag, wait, type, press, scroll). Coordinates are
// model-space points that desktop control maps to the screen.

#include "app/tools/desktop/screen_errand.h"
#include "app/tools/desktop/screen_errand_p.h"

#include "app/agents/model_ids.h"
#include "app/utils/ascii.h"
#include "app/utils/error_kind.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"

#include <QChar>
#include <QString>

#include <climits>

namespace zephra::tools {

namespace {

bool digit_char(QChar c) { return c.category() == QChar::Number_DecimalDigit; }

// An optionally signed decimal integer: digits of any script, single
// underscores between digits.
long long to_int(const std::string& piece) {
    const QString q = QString::fromStdString(piece);
    qsizetype i = 0;
    bool negative = false;
    if (i < q.size() && (q[i] == u'+' || q[i] == u'-')) {
        negative = q[i] == u'-';
        ++i;
    }
    bool ok = i < q.size() && digit_char(q[i]);
    long long value = 0;
    for (bool prev_digit = false; ok && i < q.size(); ++i) {
        const QChar c = q[i];
        if (digit_char(c)) {
            if (value > (LLONG_MAX - 9) / 10) throw ValueError("integer out of range: " + utils::quoted_text(piece));
            value = value * 10 + c.digitValue();
            prev_digit = true;
        } else if (c == u'_' && prev_digit && i + 1 < q.size() && digit_char(q[i + 1])) {
            prev_digit = false;
        } else {
            ok = false;
        }
    }
    if (!ok) throw ValueError("not an integer: " + utils::quoted_text(piece));
    return negative ? -value : value;
}

int clamp_int(long long v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void do_click(ErrandDesk& desk, long long x, long long y, const std::string& button) {
    desk.ensure_imports();
    const auto [sx, sy] = desk.to_screen_xy(x, y);
    desk.click(sx, sy, button);
}

void do_double_click(ErrandDesk& desk, long long x, long long y) {
    desk.ensure_imports();
    const auto [sx, sy] = desk.to_screen_xy(x, y);
    desk.double_click(sx, sy, "left");
}

void do_drag(ErrandDesk& desk, long long x1, long long y1, long long x2, long long y2) {
    desk.ensure_imports();
    const auto [sx1, sy1] = desk.to_screen_xy(x1, y1);
    const auto [sx2, sy2] = desk.to_screen_xy(x2, y2);
    desk.glide(sx1, sy1, 0.03);
    desk.mouse_down("left");
    try {
        desk.glide(sx2, sy2, 0.03);
    } catch (...) {
        // Never leave the button held down.
        desk.mouse_up("left");
        throw;
    }
    desk.mouse_up("left");
}

void do_press_send(ErrandDesk& desk, const StopCheck& stop) {
    if (!desk.sleep(0.08, stop)) throw ErrandStopped();
    if (desk.platform() == "darwin") {
        if (desk.last_inject_mode() == "multiline_paste") {
            if (!desk.post_hotkey({"cmd", "enter"}, 0.03))
                throw RuntimeError("press(send) failed: could not post Cmd+Enter");
        } else if (!desk.post_hotkey({"enter"}, 0.03)) {
            throw RuntimeError("press(send) failed: could not post Enter");
        }
        return;
    }
    desk.ensure_imports();
    desk.chord({"ctrl", "enter"}, 0.05);
}

void do_press(ErrandDesk& desk, const std::string& keys_text, const StopCheck& stop) {
    std::string spaced = keys_text;
    for (char& c : spaced)
        if (c == ' ') c = '+';
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = spaced.find('+', start);
        std::string part = utils::trim(std::string_view(spaced).substr(start, plus == std::string::npos
                                                                                   ? std::string::npos
                                                                                   : plus - start));
        if (!part.empty()) parts.push_back(std::move(part));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    // A key list of separators only names no key: pressing nothing and calling
    // that a success would hide a broken line from the model.
    if (parts.empty()) throw ValueError("press found no key in " + utils::quoted_text(keys_text));
    if (parts.size() == 1) {
        const std::string low = utils::ascii_lower(parts[0]);
        if (low == "send" || low == "chat_send") {
            do_press_send(desk, stop);
            return;
        }
    }
    const std::vector<std::string> keys = desk.normalize_press_keys(parts);
    if (keys.empty()) throw ValueError("press found no key in " + utils::quoted_text(keys_text));
    if (desk.platform() == "darwin" && desk.post_hotkey(keys, 0.03)) return;
    desk.ensure_imports();
    if (keys.size() == 1)
        desk.tap(keys[0]);
    else
        desk.chord(keys, 0.05);
}

void do_scroll(ErrandDesk& desk, long long dx, long long dy, std::optional<std::pair<long long, long long>> anchor) {
    desk.ensure_imports();
    if (anchor) {
        const auto [sx, sy] = desk.to_screen_xy(anchor->first, anchor->second);
        desk.glide(sx, sy, 0.03);
    }
    if (dy != 0) desk.vscroll(clamp_int(-dy * 120));
    if (dx != 0) {
        if (desk.platform() == "win32")
            desk.hscroll_win32(dx * 120);
        else
            desk.hscroll(clamp_int(dx));
    }
}

// Bounds the product of a delta and the wheel unit.
long long delta_of(const std::string& piece) {
    const long long v = to_int(piece);
    if (v > 1000000 || v < -1000000) throw ValueError("scroll delta out of range: " + utils::quoted_text(piece));
    return v;
}

}  // namespace

std::vector<std::string> _split_lines(std::string_view s) {
    std::vector<std::string> lines;
    std::string cur;
    std::size_t i = 0;
    auto flush = [&] {
        lines.push_back(std::move(cur));
        cur.clear();
    };
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            flush();
            i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
            flush();
            ++i;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
            flush();
            i += 2;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            flush();
            i += 3;
        } else {
            cur += static_cast<char>(c);
            ++i;
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

std::vector<std::string> _parse_args(std::string_view raw) {
    std::vector<std::string> out;
    if (utils::trim(raw).empty()) return out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (char c : raw) {
        if (quote) {
            cur += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            cur += c;
        } else if (c == '(' || c == '[') {
            ++depth;
            cur += c;
        } else if (c == ')' || c == ']') {
            --depth;
            cur += c;
        } else if (c == ',' && depth == 0) {
            out.push_back(utils::trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(utils::trim(cur));
    return out;
}

std::string _strip_quotes(std::string_view s) { return utils::unquote(s); }

std::string _decode_type_literal(std::string_view s) {
    if (s.empty() || s.find('\\') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char n = s[i + 1];
        switch (n) {
        case 'n': out += '\n'; ++i; break;
        case 't': out += '\t'; ++i; break;
        case 'r': out += '\r'; ++i; break;
        case '\\': out += '\\'; ++i; break;
        case '"': out += '"'; ++i; break;
        case '\'': out += '\''; ++i; break;
        default: out += '\\'; break;  // kept; the next character is read as itself
        }
    }
    return out;
}

std::string _capture_screen_b64(ErrandDesk& desk) {
    return desk.capture_screenshot_base64(agents::DOWNSCALE_WIDTH.value_or(0), agents::DOWNSCALE_HEIGHT.value_or(0));
}

void _exec_action(const std::string& name, const std::string& raw_args, ErrandDesk& desk, const StopCheck& stop) {
    if (name == "click") {
        const auto args = _parse_args(raw_args);
        if (args.size() != 3) throw ValueError("click expects (BUTTON, x, y); got " + utils::quoted_list(args));
        const std::string button = _strip_quotes(args[0]);
        const long long x = to_int(args[1]);
        const long long y = to_int(args[2]);
        do_click(desk, x, y, button);
    } else if (name == "double_click") {
        const auto args = _parse_args(raw_args);
        if (args.size() != 2) throw ValueError("double_click expects (x, y); got " + utils::quoted_list(args));
        const long long x = to_int(args[0]);
        const long long y = to_int(args[1]);
        do_double_click(desk, x, y);
    } else if (name == "drag") {
        const auto args = _parse_args(raw_args);
        if (args.size() != 4) throw ValueError("drag expects (x1, y1, x2, y2); got " + utils::quoted_list(args));
        long long v[4];
        for (int i = 0; i < 4; ++i) v[i] = to_int(args[i]);
        do_drag(desk, v[0], v[1], v[2], v[3]);
    } else if (name == "wait") {
        if (!desk.sleep(1.0, stop)) throw ErrandStopped();
    } else if (name == "type") {
        const std::string text = _decode_type_literal(_strip_quotes(raw_args));
        if (!desk.type_text(text)) {
            const bool multiline = text.find('\n') != std::string::npos || text.find('\r') != std::string::npos;
            throw RuntimeError("type failed: could not inject text at focus (" +
                               std::to_string(utils::count_code_points(text)) + " chars" +
                               (multiline ? ", multiline" : "") + ")");
        }
    } else if (name == "press") {
        const std::string keys_text = _strip_quotes(raw_args);
        if (keys_text.empty()) throw ValueError("press expects a key spec");
        do_press(desk, keys_text, stop);
    } else if (name == "scroll") {
        const auto args = _parse_args(raw_args);
        if (args.size() != 2 && args.size() != 4)
            throw ValueError("scroll expects (DELTA_X, DELTA_Y) or (DELTA_X, DELTA_Y, X, Y); got " +
                             utils::quoted_list(args));
        const long long dx = delta_of(args[0]);
        const long long dy = delta_of(args[1]);
        std::optional<std::pair<long long, long long>> anchor;
        if (args.size() == 4) anchor = std::make_pair(to_int(args[2]), to_int(args[3]));
        do_scroll(desk, dx, dy, anchor);
    } else {
        throw ValueError("unsupported action: " + utils::quoted_text(name));
    }
}

}  // namespace zephra::tools
