// The clipboard checks every system's text injection shares: normalising,
// the read-back comparison, the console line of an injection, the retry
// loop of a verified write and the clean-up after a paste. Nothing here needs
// the toolkit: its clipboard is reached through _read_clipboard_toolkit().

#include <algorithm>
#include <chrono>
#include <iostream>

#include "app/platform/clipboard_paste.h"
#include "app/platform/clipboard_verify_p.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

namespace zephra::platform::clipboard_paste {

namespace {

using Clock = std::chrono::steady_clock;

// A clipboard that cannot be read before a paste is tried again this many
// times, this far apart.
constexpr int kUnreadableRetries = 10;
constexpr double kUnreadableRetryPause = 0.05;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

std::string _normalize(const std::string& s) {
    std::u32string in = utils::decode_utf8(s);
    std::u32string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char32_t c = in[i];
        if (c == U'\r') {
            out.push_back(U'\n');
            if (i + 1 < in.size() && in[i + 1] == U'\n') ++i;
            continue;
        }
        if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF || c == 0x00AD) continue;
        out.push_back(c);
    }
    return utils::encode_utf8(out);
}

std::string _preview(const std::string& s, std::size_t n) {
    std::string flat;
    flat.reserve(s.size());
    for (char c : s) {
        if (c == '\n')
            flat += "\\n";
        else
            flat.push_back(c);
    }
    if (utils::count_code_points(flat) <= n) return flat;
    return utils::cut_code_points(flat, n >= 3 ? n - 3 : 0) + "...";
}

bool _clipboards_hold(const std::string& expected, std::optional<std::string> (*read_system)(), bool system_only) {
    const std::string want = _normalize(expected);
    const auto system = read_system();
    if (!system || _normalize(*system) != want) return false;
    if (system_only) return true;
    const auto toolkit = _read_clipboard_toolkit();
    return !toolkit || _normalize(*toolkit) == want;
}

void _announce_inject(const std::string& text) {
    std::string line = diag::console_text_of("[clipboard_paste] inject (", utils::count_code_points(text), " chars)");
    if (_developer_preview_allowed()) line += ": " + quoted(_preview(text));
    diag::console_error_line(line);
}

bool _write_clipboard_verified_with(const std::string& text, double timeout, const ClipboardAccess& access) {
    if (text.empty()) return false;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    int attempt = 0;
    while (Clock::now() < deadline) {
        ++attempt;
        for (const auto& w : access.writers) {
            if (!w.write(text)) continue;
            access.pause(access.settle_s);
            if (access.matches(text)) {
                diag::console_error_line_of("[clipboard_paste] clipboard write OK via ", w.label, " (",
                                            utils::count_code_points(text), " chars, attempt ", attempt, ")");
                return true;
            }
        }
        access.pause(0.05 * std::min(attempt, 5));
    }
    const auto now = access.read_system();
    std::string line = diag::console_text_of("[clipboard_paste] CLIPBOARD WRITE FAILED \u2014 will not paste. intended (",
                                             utils::count_code_points(text), " chars)");
    if (_developer_preview_allowed())
        line += ": " + quoted(_preview(text)) + "; system still has: " + quoted(_preview(now.value_or("")));
    else
        line += diag::console_text_of("; system still has ", utils::count_code_points(now.value_or("")), " chars");
    diag::console_error_line(line);
    return false;
}

ClipboardContent _remember_clipboard(const ClipboardKeeper& keeper) {
    ClipboardContent before = keeper.read();
    for (int i = 0; i < kUnreadableRetries && before.kind == ClipboardContent::Kind::unreadable; ++i) {
        keeper.pause(kUnreadableRetryPause);
        before = keeper.read();
    }
    return before;
}

void _restore_clipboard(const ClipboardContent& before, const std::string& written, const ClipboardKeeper& keeper) {
    using Kind = ClipboardContent::Kind;
    if (before.kind == Kind::text && !before.text.empty()) {
        // Written back in every case, unless it is still there: a write would
        // drop whatever else the clipboard holds beside the text.
        const ClipboardContent now = keeper.read();
        if (now.kind != Kind::text || now.text != before.text) keeper.write_back(before.text);
        return;
    }
    // No text before, or nothing known of it: only this call's own text goes,
    // so it does not stay behind; a picture, a file list or another program's
    // later text stays. A call that wrote nothing touches nothing.
    if (written.empty()) return;
    keeper.clear_own(written);
    if (before.kind == Kind::unreadable)
        diag::console_error_line(
            "[clipboard_paste] the clipboard could not be read before the paste; its earlier content could not be "
            "kept");
}

ClipboardRestore::~ClipboardRestore() {
    try {
        _restore_clipboard(before_, written_, keeper_);
    } catch (...) {
    }
}

}  // namespace zephra::platform::clipboard_paste
