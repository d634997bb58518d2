#pragma once

// Where the agent's checklist of a conversation is stored: one file per
// conversation, "<conv id>.json" in the account's "todos" folder, so turns of
// different conversations running at once never share a checklist; without a
// conversation id, the older shared file "todos.json" in the account folder.
// Only computes paths: creates, reads and removes nothing.

#include <filesystem>
#include <optional>
#include <string>

namespace zephra::todos {

// Location overrides, empty by default. TODOS_DIR replaces the folder of the
// per-conversation files, LEGACY_TODO_FILE the shared file. Read at every call.
void set_todos_dir(const std::filesystem::path& dir);
void set_legacy_todo_file(const std::filesystem::path& file);

// The checklist file for `conv_id`: <todos folder>/<conv_id>.json for a
// non-empty id (used unchanged as the base name), else the shared file. The
// default locations follow the account signed in at the moment of the call.
std::filesystem::path todos_path(const std::optional<std::string>& conv_id = std::nullopt);

}  // namespace zephra::todos
