#pragma once

// The conversation store: every conversation of the signed-in account, held
// in memory as one ordered list (index 0 is the newest) and kept on disk in
// one scrambled file, "conversations.data" in the account folder.
//
// The file is the scrambled form (crypto.h, encrypt) of one line of JSON: an
// array with one object per conversation, members "id", "title", "messages",
// "created_at", "mode", "mm" in this order, ", " and ": " separators,
// non-ASCII written as itself. Every save rewrites the whole file and replaces
// it in one step; a file that cannot be read is set aside under a new name and
// never overwritten. An older unscrambled "conversations.json" beside it is
// taken over on the first load.
//
// Threads: the store and its list belong to the GUI thread. Only each
// conversation's history is shared with chat workers; save reads it through
// HistoryKeeper::to_dict, which takes a snapshot under the history's own lock.
//
// The GUI thread never waits for the disk: save() takes a snapshot of the
// list (texts and display records copied, history records shared) and hands
// it to the one writer thread of the process, which writes the files in the
// order the saves came. A snapshot still waiting when a newer one of the
// same file arrives is replaced by it (the newest content wins). A failure
// reaches the store's own thread through its event loop, to the callback
// given with the save. Whatever reads the file (load, a new store) and
// whatever ends the process or moves the account folder first waits for
// the queue: flush() and flush_conversation_writes().

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/agents/history_keeper.h"
#include "app/data/crypto.h"
#include "app/utils/json_text.h"

namespace zephra {

// A stored conversation object that cannot be read: a member of the wrong
// kind (type error) or no "id" (missing key). The loader skips such objects.
class ConversationFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "learn" becomes "teach"; "task" and "teach" stay; anything else is "task".
std::string normalize_mode(std::string_view mode);
// 12 random lower-case hexadecimal digits.
std::string new_conversation_id();
// Local wall-clock time as 2025-03-04T15:26:07.123456 (no fraction when the
// microseconds are 0).
std::string local_iso_timestamp();

struct Conversation {
    std::string id;
    std::string title;
    Json messages;  // array of display messages, oldest first
    std::string created_at;
    std::shared_ptr<agents::HistoryKeeper> history_keeper;  // lent to each turn's worker
    std::string mode;  // "task" or "teach"

    // Missing or empty values get a new id, an empty message list, the
    // current time and a new empty history; the mode is normalised.
    explicit Conversation(std::optional<std::string> conv_id = std::nullopt, std::string title = "New Chat",
                          std::optional<Json> messages = std::nullopt,
                          std::optional<std::string> created_at = std::nullopt,
                          std::shared_ptr<agents::HistoryKeeper> history_keeper = nullptr,
                          std::string_view mode = "task");

    // The stored object; "mm" is the history's persisted form.
    Json to_dict() const;
    // Appends the stored object as file text without copying the history.
    void write_json(std::string& out) const;
    // Builds a conversation from a stored object (see the reading rules in
    // storage.cpp). Throws ConversationFormatError.
    static Conversation from_dict(const Json& d);
    // The same, moving texts and records out of `d` instead of copying them.
    // On ConversationFormatError `d` is left whole.
    static Conversation from_dict(Json&& d);
};

// Location override of the conversation file (empty by default). While it
// holds a path, every store constructed from then on uses it instead of the
// account's "conversations.data".
void set_conv_file(const std::filesystem::path& path);
// The file a store made now would use: the override, else the signed-in
// account's "conversations.data".
std::filesystem::path current_conv_file();

// Told, on the store's own thread, that a queued save could not be written:
// the text save() threw for it before the writer thread did the writing
// ("cannot save conversations to '...': ..."). The file keeps its previous
// content and the list its change, which the next save writes. Without one
// the failure is printed as a console line. Destroyed on any thread.
using SaveFailed = std::function<void(const std::string& error)>;

// Waits until every save and removal queued by any store so far is done.
// Called before the process ends without destructors, and before the
// account folder the files lie in is renamed.
void flush_conversation_writes();

namespace storage_testing {
// Runs on the writer thread before each file is written or removed (a slow
// disk for tests); nothing when empty. Set while no write is queued.
void set_before_write(std::function<void(const std::filesystem::path&)> hook);
}  // namespace storage_testing

namespace detail {
class SaveResults;
struct StoreSnapshot;
}  // namespace detail

class ConversationStore final {
public:
    // file_path from the override or the signed-in account, then load().
    // Throws when the load's migration of an older file cannot be saved.
    ConversationStore();
    // Waits until its queued saves are written.
    ~ConversationStore();
    ConversationStore(const ConversationStore&) = delete;
    ConversationStore& operator=(const ConversationStore&) = delete;

    // Set at construction. Moved only when the account folder it lies in
    // was renamed under a store in use (an identity repair keeps the view).
    std::filesystem::path file_path;
    // Index 0 is the most recently created conversation; never re-sorted.
    // Shared pointers, so a conversation a caller holds stays valid while the
    // list changes.
    std::vector<std::shared_ptr<Conversation>> conversations;

    // Reads the file into `conversations`, discarding unsaved changes. A
    // missing file gives an empty list; an unreadable one is set aside first.
    // Queued writes are done first, so the file read is the one last saved.
    void load();
    // Queues the whole file for writing (objects of the file that could not
    // be read as a conversation are written back unchanged at its end) and
    // returns at once. A write that fails is told to `on_failure` (the
    // previous file stays as it was and the list keeps the change). Throws
    // std::runtime_error at once, writing nothing, while an unreadable file
    // at file_path could not be set aside.
    void save(SaveFailed on_failure = {});
    // Waits until every save queued so far is on disk or has failed (its
    // failure then waits for the event loop).
    void flush();

    // Inserts a new conversation at index 0, saves, and returns it.
    std::shared_ptr<Conversation> create_conversation(const std::string& title = "Untitled",
                                                      std::string_view mode = "task", SaveFailed on_failure = {});
    // The first conversation (from index 0) with this id, or nullptr.
    std::shared_ptr<Conversation> get_conversation(std::string_view conv_id) const;
    // Removes every conversation with this id, saves, then removes its
    // checklist file once that save is written (failures of that removal are
    // ignored; a failed save keeps the checklist).
    void delete_conversation(std::string_view conv_id, SaveFailed on_failure = {});
    // The next four change a conversation found by id and save; an unknown id
    // changes and saves nothing.
    void update_title(std::string_view conv_id, const std::string& title, SaveFailed on_failure = {});
    // Only while the conversation holds no message.
    void update_mode(std::string_view conv_id, std::string_view mode);
    void add_message(std::string_view conv_id, const Json& message);
    // Only when the last message's "role" is "assistant".
    void update_last_assistant_message(std::string_view conv_id, const std::string& content);

    // Where the last load set an unreadable file aside (empty when it did not).
    const std::filesystem::path& set_aside_path() const { return set_aside_path_; }

    // The path of the older file "conversations.json" for a file path ending
    // in ".data"; nothing otherwise.
    static std::optional<std::filesystem::path> legacy_path_for(const std::filesystem::path& file);

private:
    // Moves an unreadable file to a new name in its folder; false when that
    // failed (the store then refuses to save over it).
    bool set_aside(const std::filesystem::path& file);

    // The list as a save hands it to the writer thread.
    std::shared_ptr<const detail::StoreSnapshot> snapshot() const;

    std::filesystem::path set_aside_path_;
    // Size of the file last read: the first save reserves about that much at
    // once instead of growing its buffer step by step.
    std::size_t last_file_size_ = 0;
    bool blocked_ = false;  // an unreadable file_path could not be moved away
    // Objects of the file that are no readable conversation: written back
    // unchanged after the others, so nothing is lost by a save. Shared with
    // the snapshots of queued saves (never changed, only replaced by a load).
    std::shared_ptr<const std::vector<Json>> unreadable_;
    // Where the writer thread reports failed saves back to this thread.
    std::shared_ptr<detail::SaveResults> results_;
};

}  // namespace zephra
