#pragma once

// The per-turn timing log. In developer mode each chat turn gets a text file
// of its own under the account folder's "logs" folder; components all over
// the program append one line per event to whatever timing session is open,
// stamped with the seconds since it started. Outside developer mode start()
// opens nothing and every other call writes nothing.
//
// One process-wide instance, span_clock(). One timing session at a time: a
// new start() closes the open one (its footer notes "superseded by new
// start()"), and the first end() closes whatever is open.
//
// File "<YYYYmmdd_HHMMSS>_<label>.log":
//   === Session: turn ===
//   === Started: 2025-03-07 14:02:11.123 ===
//
//   [+  0.000s]  user_message_sent             text_len=5  attachments=0
//   [+  1.234s]  upload_end                    Δt_ms=12.500
//
//   === Ended: 2025-03-07 14:02:15.001 ===
//   === Total elapsed: 3.878s ===
//
// Values (NamedValues, see utils/named_values.h) are written as: booleans
// true/false; fractions with three decimals, from 1000 on without decimals
// (ties to even); lists "[a, b]"; maps "{k=v, k2=v2}"; texts and whole numbers
// as they are, a text longer than 200 characters cut to 200 plus "…".

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/utils/named_values.h"

namespace zephra {

// What the timing log asks of the program above it: whether developer mode
// is on, and the folder its files go into. The settings module (the owner of
// developer mode and the account folder) installs both when the core library
// loads; with nothing installed, start() opens nothing.
struct SpanClockSettings {
    std::function<bool()> developer_mode;
    std::function<std::filesystem::path()> log_folder;
};
void set_span_clock_settings(SpanClockSettings settings);

class SpanClock final {
public:
    static SpanClock& instance();

    SpanClock(const SpanClock&) = delete;
    SpanClock& operator=(const SpanClock&) = delete;

    // Closes the open timing session, then opens a new one in developer mode.
    // Returns the new file's path, or nothing when none was opened.
    std::optional<std::string> start(std::string_view label = "turn");
    // One event line into the open timing session, if any.
    void log(std::string_view event, const NamedValues& values = {});
    // Closes the open timing session with the summary values in its footer.
    void end(const NamedValues& summary = {});
    bool active() const;
    std::optional<std::string> path() const;

    // Runs `block` between an "<event>_start" line and an "<event>_end" line
    // that carries the same values plus "Δt_ms" (the block's duration). The
    // end line is written also when the block throws; the exception goes on.
    // "Δt_ms" is reserved: using it throws std::invalid_argument when the
    // block ends, and no end line is written.
    template <class F>
    auto span(std::string_view event, NamedValues values, F&& block) -> std::invoke_result_t<F&>;

    // The name span() adds to its end line.
    static constexpr std::string_view kDurationName = "\u0394t_ms";

    // Tests only: replace the monotonic clock (seconds).
    void set_monotonic_clock_for_tests(std::function<double()> clock);

private:
    SpanClock();
    ~SpanClock() = default;

    double monotonic_now() const;
    void close_locked(std::string_view reason, const NamedValues* summary);
    void write_locked(const std::string& text);

    class EndLine;

    mutable std::mutex lock_;
    std::optional<double> start_perf_;
    std::optional<std::chrono::system_clock::time_point> start_wall_;
    std::FILE* fh_ = nullptr;
    std::optional<std::string> path_;
    std::optional<std::string> label_;
    std::function<double()> clock_;
};

// The one instance.
SpanClock& span_clock();

namespace span_clock_format {
// Exposed for tests.
std::string sanitize_label(std::string_view label);
std::string fmt_value(const Json& value);
std::string fmt_fields(const NamedValues& values);
}  // namespace span_clock_format

// --- span ------------------------------------------------------------------

class SpanClock::EndLine {
public:
    EndLine(SpanClock& clock, std::string_view event, NamedValues values, double t0)
        : clock_(clock), event_(event), values_(std::move(values)), t0_(t0) {}
    EndLine(const EndLine&) = delete;
    EndLine& operator=(const EndLine&) = delete;
    // Normal end: writes the end line, or rejects a reserved name.
    void finish() {
        done_ = true;
        if (reserved()) throw std::invalid_argument("span(): \"\u0394t_ms\" is reserved for the block's duration");
        write();
    }
    // End by an exception: the end line, then the exception goes on.
    ~EndLine() {
        if (done_ || reserved()) return;
        try {
            write();
        } catch (...) {
        }
    }

private:
    bool reserved() const {
        for (const auto& [name, v] : values_)
            if (name == kDurationName) return true;
        return false;
    }
    void write() {
        const double ms = (clock_.monotonic_now() - t0_) * 1000.0;
        values_.emplace_back(std::string(kDurationName), ms);
        clock_.log(event_ + "_end", values_);
    }
    SpanClock& clock_;
    std::string event_;
    NamedValues values_;
    double t0_;
    bool done_ = false;
};

template <class F>
auto SpanClock::span(std::string_view event, NamedValues values, F&& block) -> std::invoke_result_t<F&> {
    const double t0 = monotonic_now();
    log(std::string(event) + "_start", values);
    EndLine end(*this, event, std::move(values), t0);
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        std::invoke(block);
        end.finish();
    } else {
        std::invoke_result_t<F&> result = std::invoke(block);
        end.finish();
        return result;
    }
}

}  // namespace zephra
