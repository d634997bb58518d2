#include "app/data/leftovers.h"

#include "app/data/paths.h"
#include "app/diag/console.h"
#include "app/utils/private_files.h"

#include <cerrno>
#include <string>

#include <signal.h>
#include <unistd.h>

namespace zephra::leftovers {

namespace fs = std::filesystem;

namespace {

bool hex8(std::string_view s) {
    if (s.size() != 8) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A process with this id exists (one we may not signal counts too).
bool process_exists(long pid) {
    if (pid <= 0) return true;  // never guess about such names
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Removes the temporary files below `dir` whose writers are gone.
void sweep_temps(const fs::path& dir, SweepReport& report) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code kind_ec;
        const fs::file_status st = entry.symlink_status(kind_ec);
        if (kind_ec) continue;
        const std::string name = entry.path().filename().string();
        if (fs::is_directory(st)) {
            // Frames: thousands of pictures, no saves. What was set aside is
            // not ours to clean.
            if (name != "frames" && name.find(utils::kSetAsideMark) == std::string::npos)
                sweep_temps(entry.path(), report);
            continue;
        }
        long pid = 0;
        if (!fs::is_regular_file(st) || !is_temp_name(name, &pid)) continue;
        if (pid == static_cast<long>(::getpid()) || process_exists(pid)) continue;
        if (::unlink(entry.path().c_str()) == 0) report.removed.push_back(entry.path());
    }
}

// A free name for `name` in `folder`: the name itself, else "<name>.2", ...
fs::path free_name(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    fs::path candidate = folder / name;
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) candidate = folder / (name + "." + std::to_string(n));
    return candidate;
}

// Moves recording folders of `user_dir` that have no meta.json to
// `user_dir`/set_aside.
void set_aside_recordings(const fs::path& user_dir, fs::file_time_type started, SweepReport& report) {
    const fs::path recordings = user_dir / "screen_recordings";
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(recordings, ec))) return;
    std::vector<fs::path> incomplete;
    fs::directory_iterator it(recordings, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!fs::is_directory(it->symlink_status(e))) continue;
        const std::string name = it->path().filename().string();
        if (name.rfind("rec_", 0) != 0) continue;
        if (fs::exists(fs::symlink_status(it->path() / "original" / "meta.json", e))) continue;
        const auto changed = fs::last_write_time(it->path(), e);
        if (e || changed >= started) continue;  // written by this run
        incomplete.push_back(it->path());
    }
    if (incomplete.empty()) return;
    const fs::path aside = user_dir / "set_aside";
    utils::create_folders(aside, ec);
    for (const fs::path& from : incomplete) {
        const fs::path to = free_name(aside, from.filename().string());
        std::error_code e;
        fs::rename(from, to, e);
        if (e) {
            diag::console_line("[leftovers] incomplete recording " + from.string() + " could not be set aside: " +
                               e.message());
            continue;
        }
        report.set_aside.emplace_back(from, to);
        diag::console_line("[leftovers] incomplete recording (no meta.json) set aside: " + from.string() + " -> " +
                           to.string());
    }
}

}  // namespace

bool is_temp_name(const std::string& name, long* pid) {
    // ".<file>.tmp-<pid>-<hex8>"
    if (name.size() < 2 || name[0] != '.') return false;
    const std::size_t tag = name.rfind(".tmp-");
    if (tag == std::string::npos || tag < 2) return false;
    const std::string rest = name.substr(tag + 5);
    const std::size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 10) return false;
    long value = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return false;
        value = value * 10 + (rest[i] - '0');
    }
    if (!hex8(std::string_view(rest).substr(dash + 1))) return false;
    if (pid) *pid = value;
    return true;
}

SweepReport sweep(const fs::path& root, fs::file_time_type started) {
    SweepReport report;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return report;
    sweep_temps(root, report);
    if (!report.removed.empty())
        diag::console_line("[leftovers] removed " + std::to_string(report.removed.size()) +
                           " temporary file(s) of interrupted saves");
    set_aside_recordings(root, started, report);
    const fs::path accounts = root / "datas";
    fs::directory_iterator it(accounts, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (fs::is_directory(it->symlink_status(e))) set_aside_recordings(it->path(), started, report);
    }
    return report;
}

SweepReport sweep_at_start() { return sweep(paths::ROOT(), fs::file_time_type::clock::now()); }

}  // namespace zephra::leftovers
