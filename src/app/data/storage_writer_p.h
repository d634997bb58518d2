#pragma once

// The writer thread of the conversation store (storage.h): one thread for
// the process, so the files are written in the order the saves came, also
// across stores of the same file (a store retired at logout and the next
// one). Only storage.cpp uses it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/agents/history_keeper.h"
#include "app/data/crypto.h"
#include "app/data/storage.h"

class QObject;

namespace zephra::detail {

// One conversation as a save found it.
struct ConversationSnapshot {
    std::string id, title, created_at, mode;
    Json messages;
    agents::HistoryRecord history;  // shares the history's immutable records
};

// What one save writes.
struct StoreSnapshot {
    std::vector<ConversationSnapshot> conversations;
    std::shared_ptr<const std::vector<Json>> unreadable;  // written back after them
    std::size_t size_hint = 0;  // the size of the file as last read
};

// Room for the text of a save after a file of `file_size` bytes: the header,
// the text, and some growth, so a save after a load or the last save does
// not grow its buffer step by step.
inline std::size_t save_room(std::size_t file_size) { return file_size + file_size / 16 + 4096; }

// Appends the file text of one conversation (the members and order of
// Conversation::write_json).
void write_conversation_json(std::string& out, const std::string& id, const std::string& title,
                             const Json& messages, const std::string& created_at, const std::string& mode,
                             const agents::HistoryRecord& history);

// Failed saves of one store, carried from the writer thread to the store's
// own thread and handed to their callbacks there by its event loop.
class SaveResults final {
public:
    SaveResults();  // on the store's thread
    ~SaveResults();
    SaveResults(const SaveResults&) = delete;
    SaveResults& operator=(const SaveResults&) = delete;

    // Any thread: `callbacks` are told `error` on the store's thread.
    void failed(std::vector<SaveFailed> callbacks, const std::string& error);
    // The store's thread, when the store goes: nothing is delivered any
    // more; what waits is printed instead.
    void close();
    // The store's thread: runs the callbacks that wait.
    void deliver();

private:
    std::mutex mutex_;
    QObject* receiver_ = nullptr;  // lives on the store's thread
    bool wake_posted_ = false;
    std::vector<std::pair<std::vector<SaveFailed>, std::string>> waiting_;
};

class ConversationWriter final {
public:
    static ConversationWriter& instance();
    ~ConversationWriter();

    // Queues a save of `path`. A save of the same path that waits with no
    // other work on that path behind it takes the new content instead (and
    // tells its failure to both callbacks).
    void save(const std::filesystem::path& path, std::shared_ptr<const StoreSnapshot> snapshot,
              std::shared_ptr<SaveResults> results, SaveFailed on_failure);
    // Queues the removal of `target`, done only when the last save of
    // `after_save_of` before it was written.
    void remove_after_save(const std::filesystem::path& target, const std::filesystem::path& after_save_of);
    // Waits until everything queued before the call is done.
    void flush();
    // Queues a save of `path` and waits for it: the error, or "" when it was
    // written.
    std::string save_and_wait(const std::filesystem::path& path, std::shared_ptr<const StoreSnapshot> snapshot);

    // The writer's text and keystream memory, for a load to read into
    // (after a flush): fresh memory of the file's size costs the kernel
    // zeroing every page of it.
    struct Buffers {
        std::string text;
        KeystreamBuffer keystream;
        std::map<std::filesystem::path, std::size_t> last_size;  // of each file last written
    };
    template <class F>
    auto with_buffers(F&& f) {
        std::lock_guard lock(buffers_mutex_);
        return f(buffers_);
    }

    void set_before_write(std::function<void(const std::filesystem::path&)> hook);

private:
    ConversationWriter();

    struct Outcome {
        std::string error;
    };
    struct Job {
        enum class Kind { save, remove, barrier } kind = Kind::save;
        std::filesystem::path path;   // the file saved or removed
        std::filesystem::path after;  // remove: the file whose last save must have been written
        std::shared_ptr<const StoreSnapshot> snapshot;
        std::vector<std::pair<std::shared_ptr<SaveResults>, SaveFailed>> listeners;
        std::vector<std::shared_ptr<Outcome>> outcomes;  // filled before the job counts as done
        std::uint64_t barrier = 0;
        bool touches(const std::filesystem::path& p) const { return path == p || (!after.empty() && after == p); }
    };

    void queue_save(const std::filesystem::path& path, std::shared_ptr<const StoreSnapshot> snapshot,
                    std::shared_ptr<SaveResults> results, SaveFailed on_failure, std::shared_ptr<Outcome> outcome);
    void start_locked();
    void run();
    void execute(Job& job);
    // Writes one file; the error, or "" when it was written.
    std::string write_file(const std::filesystem::path& path, const StoreSnapshot& snapshot);

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Job> queue_;
    std::uint64_t next_barrier_ = 0, done_barrier_ = 0;
    bool stopping_ = false;
    std::thread thread_;
    std::function<void(const std::filesystem::path&)> before_write_;  // set while nothing is queued

    std::mutex buffers_mutex_;  // held by the writer thread while it writes
    Buffers buffers_;
    std::map<std::filesystem::path, bool> last_written_;  // writer thread only: the last save of each file succeeded
};

}  // namespace zephra::detail
