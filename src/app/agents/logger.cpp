#include "app/agents/logger.h"
#include "app/utils/private_files.h"
#include "app/utils/time_text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include <QString>

#include "app/agents/model_ids.h"
#include "app/data/paths.h"
#include "app/data/user_options.h"
#include "app/utils/numfmt.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

namespace fs = std::filesystem;

namespace zephra::agents::logger {

namespace {

// -1 undecided, 0 off, 1 on; decided by the first call of the process.
std::atomic<int> g_enabled{-1};
std::atomic<bool> g_switch{ENABLE_AGENT_LOG};

struct Output {
    std::mutex mutex;       // set-up runs once; each record is written whole
    bool initialised = false;  // the logger exists (set before the file opens)
    std::FILE* file = nullptr;
};

Output& output() {
    static Output o;
    return o;
}

std::string local_time_text(std::chrono::system_clock::time_point t, bool iso_with_micros) {
    std::string out = utils::time_text(t, iso_with_micros ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S");
    if (iso_with_micros && !utils::whole_second(t)) out += "." + utils::second_fraction(t, 6);
    return out;
}

std::string render(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            return v.get<std::string>();
        case Json::value_t::boolean:
            return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return v.dump();
        case Json::value_t::number_float:
            return utils::format_float(v.get<double>());
        case Json::value_t::null:
            return "None";
        default:
            return utils::dump_text(v);
    }
}

const char* level_name(std::string_view level) {
    std::string l = QString::fromUtf8(level.data(), static_cast<int>(level.size())).toLower().toStdString();
    if (l == "debug") return "DEBUG";
    if (l == "info") return "INFO";
    if (l == "warning" || l == "warn") return "WARNING";
    if (l == "error") return "ERROR";
    if (l == "critical" || l == "fatal") return "CRITICAL";
    return "DEBUG";
}

// Writes one record whole. Called with the output mutex held.
void write_record_locked(Output& o, const char* level, const std::string& message) {
    if (!o.file) return;
    const std::string line = utils::to_valid_utf8(local_time_text(std::chrono::system_clock::now(), false) +
                                                  " [" + level + "] " + message + "\n");
    errno = 0;
    const std::size_t n = std::fwrite(line.data(), 1, line.size(), o.file);
    if (n != line.size() || std::fflush(o.file) != 0) {
        // The record is lost; logging goes on.
        diag::console_error_line_of("agent log: write failed: ", std::strerror(errno ? errno : EIO));
        std::clearerr(o.file);
    }
}

// One-time set-up; errors reach the caller of log().
void init_locked(Output& o) {
    if (o.initialised) return;
    const fs::path root = paths::ROOT();
    utils::create_folders(root);  // throws: nothing set up, next call retries
    const fs::path file = root / "agent.log";
    o.initialised = true;  // from here on no retry, as with a logger that exists
    // Appended to, and made the user's alone when it is new; never through
    // a link someone left at its name.
    std::string why;
    const int fd = utils::open_own_file(file, O_WRONLY | O_APPEND | O_CREAT, why);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!f) {
        if (fd >= 0) {
            why = std::strerror(errno);
            ::close(fd);
        }
        throw std::runtime_error("cannot open agent log '" + file.string() + "': " + why);
    }
    o.file = f;
    write_record_locked(o, "INFO", std::string(60, '='));
    write_record_locked(o, "INFO", "Session started at " + local_time_text(std::chrono::system_clock::now(), true));
}

bool decide_enabled() {
    int e = g_enabled.load();
    if (e >= 0) return e == 1;
    const bool on = g_switch.load() && user_options::is_developer_mode();
    g_enabled.store(on ? 1 : 0);
    return on;
}

}  // namespace

void log(std::string_view msg, std::string_view level, const NamedValues& fields) {
    if (!decide_enabled()) return;
    std::string message(msg);
    for (const auto& [name, value] : fields) {
        message += " | ";
        message += name;
        message += "=";
        message += render(value);
    }
    Output& o = output();
    std::lock_guard<std::mutex> lock(o.mutex);
    init_locked(o);
    write_record_locked(o, level_name(level), message);
}

void log(std::string_view msg, const NamedValues& fields) { log(msg, "DEBUG", fields); }

void reset_for_tests() {
    Output& o = output();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.file) std::fclose(o.file);
    o.file = nullptr;
    o.initialised = false;
    g_enabled.store(-1);
}

void set_enable_switch_for_tests(bool enabled) { g_switch.store(enabled); }

}  // namespace zephra::agents::logger
