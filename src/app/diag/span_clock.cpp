#include "app/diag/span_clock.h"
#include "app/utils/private_files.h"
#include "app/utils/time_text.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

#include <QChar>

#include "app/utils/numfmt.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

namespace fs = std::filesystem;

namespace zephra {

namespace {

constexpr const char* kFilenameTsFmt = "%Y%m%d_%H%M%S";
constexpr int kEventCol = 28;
constexpr std::size_t kLabelMax = 60;
constexpr std::size_t kValueMax = 200;

// "%Y-%m-%d %H:%M:%S.%f" without its last three characters: milliseconds,
// cut and not rounded.
std::string header_time(std::chrono::system_clock::time_point t) {
    return utils::time_text(t, "%Y-%m-%d %H:%M:%S") + "." + utils::second_fraction(t, 3);
}

std::string pad_right(std::string_view s, std::size_t width) {
    std::string out(s);
    const std::size_t n = utils::count_code_points(s);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
    std::string out;
    if (s.size() < width) out.append(width - s.size(), ' ');
    out += s;
    return out;
}

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

SpanClockSettings& installed_settings() {
    static SpanClockSettings s;
    return s;
}

SpanClockSettings current_settings() {
    std::lock_guard lock(settings_mutex());
    return installed_settings();
}

}  // namespace

void set_span_clock_settings(SpanClockSettings settings) {
    std::lock_guard lock(settings_mutex());
    installed_settings() = std::move(settings);
}

namespace span_clock_format {

std::string sanitize_label(std::string_view label) {
    std::string out;
    std::size_t kept = 0;
    for (char32_t cp : utils::decode_utf8(label)) {
        if (kept == kLabelMax) break;
        const bool keep = cp == U'-' || cp == U'_' || QChar::isLetterOrNumber(cp);
        if (keep)
            utils::append_utf8(out, cp);
        else
            out.push_back('_');
        ++kept;
    }
    if (out.empty()) return "session";
    return out;
}

std::string fmt_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            return std::fabs(d) >= 1000.0 ? utils::format_fixed(d, 0) : utils::format_fixed(d, 3);
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += key;
                out += "=";
                out += fmt_value(item);
            }
            return out + "}";
        }
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                out += fmt_value(item);
            }
            return out + "]";
        }
        default:
            break;
    }
    std::string text;
    if (v.is_string())
        text = v.get<std::string>();
    else if (v.is_null())
        text = "None";
    else if (v.is_number_integer() || v.is_number_unsigned())
        text = v.dump();
    else
        text = utils::dump_text(v);
    if (utils::count_code_points(text) > kValueMax)
        text = utils::cut_code_points(text, kValueMax) + "\u2026";
    return text;
}

std::string fmt_fields(const NamedValues& values) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : values) {
        if (!first) out += "  ";
        first = false;
        out += name;
        out += "=";
        out += fmt_value(value);
    }
    return out;
}

}  // namespace span_clock_format

SpanClock& SpanClock::instance() {
    // Created once, on first use, by any thread.
    static SpanClock clock;
    return clock;
}

SpanClock& span_clock() { return SpanClock::instance(); }

SpanClock::SpanClock() = default;

double SpanClock::monotonic_now() const {
    if (clock_) return clock_();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SpanClock::set_monotonic_clock_for_tests(std::function<double()> clock) {
    std::lock_guard<std::mutex> lock(lock_);
    clock_ = std::move(clock);
}

void SpanClock::write_locked(const std::string& text) {
    if (!fh_) return;
    // Lines reach the file at once; a failed write loses that line only.
    const std::string valid = utils::to_valid_utf8(text);
    std::fwrite(valid.data(), 1, valid.size(), fh_);
    std::fflush(fh_);
    std::clearerr(fh_);
}

std::optional<std::string> SpanClock::start(std::string_view label) {
    std::lock_guard<std::mutex> lock(lock_);
    close_locked("superseded by new start()", nullptr);

    const SpanClockSettings settings = current_settings();
    bool developer = false;
    try {
        developer = settings.developer_mode && settings.log_folder && settings.developer_mode();
    } catch (...) {
        // An unreadable setting means "not in developer mode": timing never
        // stops the turn it measures.
        developer = false;
    }
    if (!developer) return std::nullopt;

    std::string error;
    std::FILE* fh = nullptr;
    std::string file_path;
    const auto wall = std::chrono::system_clock::now();
    try {
        const fs::path folder = settings.log_folder();
        utils::create_folders(folder);
        const std::string stem =
            utils::time_text(wall, kFilenameTsFmt) + "_" + span_clock_format::sanitize_label(label);
        // Two sessions started in the same second with the same label get
        // distinct files instead of one truncating the other.
        for (int n = 1; n < 1000 && !fh; ++n) {
            const fs::path p = folder / (n == 1 ? stem + ".log" : stem + "_" + std::to_string(n) + ".log");
            std::string why;
            const int fd = utils::open_own_file(p, O_WRONLY | O_CREAT | O_EXCL, why);
            if (fd < 0) {
                if (errno == EEXIST || errno == ELOOP) continue;  // a name taken, also by a link
                error = why + ": '" + p.string() + "'";
                break;
            }
            fh = ::fdopen(fd, "w");
            if (!fh) {
                error = std::strerror(errno);
                ::close(fd);
                break;
            }
            file_path = p.string();
        }
        if (!fh && error.empty()) error = "no free file name";
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!fh) {
        diag::console_line_of("[span_clock] WARN couldn't open log file: ", error);
        return std::nullopt;
    }
    std::setvbuf(fh, nullptr, _IOLBF, 0);

    fh_ = fh;
    path_ = file_path;
    label_ = std::string(label);
    start_perf_ = monotonic_now();
    start_wall_ = wall;
    write_locked("=== Session: " + std::string(label) + " ===\n=== Started: " + header_time(wall) +
                 " ===\n\n");
    return file_path;
}

void SpanClock::log(std::string_view event, const NamedValues& values) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!fh_ || !start_perf_) return;
    const double elapsed = monotonic_now() - *start_perf_;
    std::string line = "[+" + pad_left(utils::format_fixed(elapsed, 3), 7) + "s]  " +
                       pad_right(event, kEventCol) + "  " + span_clock_format::fmt_fields(values);
    line = utils::trim_right(line);
    line.push_back('\n');
    write_locked(line);
}

void SpanClock::end(const NamedValues& summary) {
    std::lock_guard<std::mutex> lock(lock_);
    close_locked("", &summary);
}

void SpanClock::close_locked(std::string_view reason, const NamedValues* summary) {
    if (!fh_) return;
    try {
        const double elapsed = start_perf_ ? monotonic_now() - *start_perf_ : 0.0;
        std::string footer = "\n=== Ended: " + header_time(std::chrono::system_clock::now()) +
                             " ===\n=== Total elapsed: " + utils::format_fixed(elapsed, 3) + "s ===\n";
        if (!reason.empty()) footer += "=== Note: " + std::string(reason) + " ===\n";
        if (summary && !summary->empty())
            footer += "=== " + span_clock_format::fmt_fields(*summary) + " ===\n";
        write_locked(footer);
    } catch (...) {
    }
    std::fclose(fh_);
    fh_ = nullptr;
    path_.reset();
    label_.reset();
    start_perf_.reset();
    start_wall_.reset();
}

bool SpanClock::active() const {
    std::lock_guard<std::mutex> lock(lock_);
    return fh_ != nullptr;
}

std::optional<std::string> SpanClock::path() const {
    std::lock_guard<std::mutex> lock(lock_);
    return path_;
}

}  // namespace zephra
