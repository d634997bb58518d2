#pragma once

// What a crash leaves behind, cleared once at start-up (after the
// single-instance lock is held, so no other instance is writing):
//
// - temporary files of a replacement (`utils::replace_file` names them
//   ".<file>.tmp-<pid>-<8 hex digits>" beside their target) whose writing
//   process is gone: a save killed mid-way leaves one, as large as the file
//   it was replacing. They are removed. A temporary file of a process that
//   still runs, or of this one, is left alone.
// - recording folders without "original/meta.json" (meta.json is the last
//   file a recording save writes; without it the save was cut off). They are
//   never deleted: each is moved to the account's "set_aside" folder, where
//   the user can still find the frames, and one console line says so.

#include <chrono>
#include <filesystem>
#include <vector>

namespace zephra::leftovers {

struct SweepReport {
    std::vector<std::filesystem::path> removed;                                       // temporary files
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> set_aside;  // recording: from, to
};

// True when `name` has the form of a replacement's temporary file; `pid`
// gets the writer's process id.
bool is_temp_name(const std::string& name, long* pid = nullptr);

// Sweeps the data root `root`: temporary files anywhere below it (frame
// folders are not walked), and the recordings of the root and of every
// account folder ("datas/<key>"). Recording folders changed at or after
// `started` (this run's own) are left alone.
SweepReport sweep(const std::filesystem::path& root, std::filesystem::file_time_type started);

// sweep(paths::ROOT(), now): the start-up call.
SweepReport sweep_at_start();

}  // namespace zephra::leftovers
