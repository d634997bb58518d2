#pragma once

// Where recordings live, and the signal that the user withdrew one. Both sit
// below the recorder, the recording-understanding agents and their tools, so
// each of them reaches them without reaching up into another.

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace zephra::recordings {

// ---- locations ------------------------------------------------------------------------------

// The override of the recordings root (none by default). Read at each call
// of recording_dir.
std::optional<std::string> RECORDINGS_DIR();
void set_RECORDINGS_DIR(std::optional<std::string> dir);

// `base` (or, when empty, the recordings root) joined with "rec_" + rec_id.
// Pure path computation.
std::string recording_dir(const std::string& rec_id, const std::optional<std::string>& base = std::nullopt);
// `rec_dir` joined with "original".
std::string original_dir(const std::string& rec_dir);

// ---- cancellation ---------------------------------------------------------------------------

// The user withdrew the recording: processing ends and stores nothing.
class RecordingCancelled : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

using CancelCheck = std::function<bool()>;
// Throws RecordingCancelled when `cancel_check` answers true (or throws it
// itself); any other error of the query counts as "not cancelled".
void _check_cancelled(const CancelCheck& cancel_check);

}  // namespace zephra::recordings
