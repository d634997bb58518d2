// The conversation store's writer thread and the way its failures travel
// back to the store's thread (storage_writer_p.h).
#include "app/data/storage_writer_p.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <openssl/crypto.h>
#include <unistd.h>

#include <system_error>

#include "app/diag/console.h"
#include "app/utils/atomic_file.h"
#include "app/utils/big_buffer.h"
#include "app/utils/private_files.h"

namespace zephra::detail {

namespace fs = std::filesystem;

namespace {

void print_failure(const std::string& error) {
    diag::console_error_line("[storage] could not save conversations: " + error);
}

QEvent::Type wake_event_type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Lives on the store's thread; a wake posted to it runs the callbacks.
class ResultReceiver final : public QObject {
public:
    explicit ResultReceiver(SaveResults* results) : results_(results) {}
    bool event(QEvent* e) override {
        if (e->type() != wake_event_type()) return QObject::event(e);
        results_->deliver();
        return true;
    }

private:
    SaveResults* results_;
};

}  // namespace

void write_conversation_json(std::string& out, const std::string& id, const std::string& title,
                             const Json& messages, const std::string& created_at, const std::string& mode,
                             const agents::HistoryRecord& history) {
    out += "{\"id\": ";
    utils::append_json_string(out, id);
    out += ", \"title\": ";
    utils::append_json_string(out, title);
    out += ", \"messages\": ";
    utils::append_text(out, messages);
    out += ", \"created_at\": ";
    utils::append_json_string(out, created_at);
    out += ", \"mode\": ";
    utils::append_json_string(out, mode);
    out += ", \"mm\": ";
    history.write_json(out);
    out += '}';
}

// --- SaveResults -------------------------------------------------------------------

SaveResults::SaveResults() {
    // Without an application object nothing would deliver: failures print.
    if (QCoreApplication::instance()) receiver_ = new ResultReceiver(this);
}

SaveResults::~SaveResults() { close(); }

void SaveResults::failed(std::vector<SaveFailed> callbacks, const std::string& error) {
    std::lock_guard lock(mutex_);
    if (!receiver_) {
        print_failure(error);
        return;
    }
    waiting_.emplace_back(std::move(callbacks), error);
    if (!wake_posted_) {
        wake_posted_ = true;
        // Under the lock: close() cannot delete the receiver meanwhile.
        QCoreApplication::postEvent(receiver_, new QEvent(wake_event_type()));
    }
}

void SaveResults::deliver() {
    std::vector<std::pair<std::vector<SaveFailed>, std::string>> now;
    {
        std::lock_guard lock(mutex_);
        wake_posted_ = false;
        now.swap(waiting_);
    }
    for (auto& [callbacks, error] : now)
        for (auto& cb : callbacks) cb(error);
}

void SaveResults::close() {
    QObject* receiver = nullptr;
    std::vector<std::pair<std::vector<SaveFailed>, std::string>> left;
    {
        std::lock_guard lock(mutex_);
        receiver = receiver_;
        receiver_ = nullptr;
        left.swap(waiting_);
    }
    delete receiver;  // its posted wake goes with it
    for (const auto& entry : left) print_failure(entry.second);
}

// --- ConversationWriter -----------------------------------------------------------

ConversationWriter::ConversationWriter() {
    // Initialised before this object is complete, OpenSSL's clean-up at exit
    // runs after this destructor has written what was still queued.
    OPENSSL_init_crypto(0, nullptr);
}

ConversationWriter& ConversationWriter::instance() {
    static ConversationWriter writer;
    return writer;
}

ConversationWriter::~ConversationWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ConversationWriter::start_locked() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void ConversationWriter::save(const fs::path& path, std::shared_ptr<const StoreSnapshot> snapshot,
                              std::shared_ptr<SaveResults> results, SaveFailed on_failure) {
    queue_save(path, std::move(snapshot), std::move(results), std::move(on_failure), nullptr);
}

void ConversationWriter::queue_save(const fs::path& path, std::shared_ptr<const StoreSnapshot> snapshot,
                                    std::shared_ptr<SaveResults> results, SaveFailed on_failure,
                                    std::shared_ptr<Outcome> outcome) {
    std::shared_ptr<const StoreSnapshot> replaced;  // freed after the lock
    {
        std::lock_guard lock(mutex_);
        start_locked();
        // The newest job touching this file decides: a save still waiting
        // takes the newer content; anything else (a removal that depends on
        // it, a flush) keeps its place before the new save.
        Job* target = nullptr;
        for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
            if (it->kind == Job::Kind::barrier) break;
            if (!it->touches(path)) continue;
            if (it->kind == Job::Kind::save && it->path == path) target = &*it;
            break;
        }
        if (target) {
            replaced = std::exchange(target->snapshot, std::move(snapshot));
        } else {
            queue_.emplace_back();
            target = &queue_.back();
            target->kind = Job::Kind::save;
            target->path = path;
            target->snapshot = std::move(snapshot);
        }
        if (results) target->listeners.emplace_back(std::move(results), std::move(on_failure));
        if (outcome) target->outcomes.push_back(std::move(outcome));
    }
    work_.notify_one();
}

void ConversationWriter::remove_after_save(const fs::path& target, const fs::path& after_save_of) {
    {
        std::lock_guard lock(mutex_);
        start_locked();
        Job job;
        job.kind = Job::Kind::remove;
        job.path = target;
        job.after = after_save_of;
        queue_.push_back(std::move(job));
    }
    work_.notify_one();
}

void ConversationWriter::flush() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return;  // nothing was ever queued
    Job job;
    job.kind = Job::Kind::barrier;
    job.barrier = ++next_barrier_;
    const std::uint64_t mine = job.barrier;
    queue_.push_back(std::move(job));
    work_.notify_one();
    done_.wait(lock, [&] { return done_barrier_ >= mine; });
}

std::string ConversationWriter::save_and_wait(const fs::path& path, std::shared_ptr<const StoreSnapshot> snapshot) {
    auto outcome = std::make_shared<Outcome>();
    queue_save(path, std::move(snapshot), nullptr, {}, outcome);
    flush();  // the outcome was filled before the flush's barrier was reached
    return outcome->error;
}

void ConversationWriter::set_before_write(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(mutex_);
    before_write_ = std::move(hook);
}

void ConversationWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything was written
        Job job = std::move(queue_.front());
        queue_.pop_front();
        if (job.kind == Job::Kind::barrier) {
            done_barrier_ = job.barrier;
            done_.notify_all();
            continue;
        }
        const auto hook = before_write_;
        lock.unlock();
        if (hook) hook(job.path);
        execute(job);
        job = Job();  // the snapshot and the callbacks go outside the lock
        lock.lock();
    }
}

void ConversationWriter::execute(Job& job) {
    if (job.kind == Job::Kind::remove) {
        const auto it = last_written_.find(job.after);
        if (job.after.empty() || (it != last_written_.end() && it->second))
            ::unlink(job.path.c_str());  // a missing file is fine; failures are ignored
        return;
    }
    std::string error;
    try {
        error = write_file(job.path, *job.snapshot);
    } catch (const std::exception& e) {
        error = std::string("cannot save conversations to '") + job.path.string() + "': " + e.what();
    }
    last_written_[job.path] = error.empty();
    for (auto& o : job.outcomes) o->error = error;
    if (error.empty()) return;
    // Grouped by the store they go back to; a save without a callback is
    // printed.
    std::map<SaveResults*, std::pair<std::shared_ptr<SaveResults>, std::vector<SaveFailed>>> by_store;
    bool print = false;
    for (auto& [results, cb] : job.listeners) {
        if (!cb) {
            print = true;
            continue;
        }
        auto& slot = by_store[results.get()];
        slot.first = results;
        slot.second.push_back(std::move(cb));
    }
    if (print) print_failure(error);
    for (auto& [key, slot] : by_store) slot.first->failed(std::move(slot.second), error);
}

std::string ConversationWriter::write_file(const fs::path& path, const StoreSnapshot& snapshot) {
    std::error_code ec;
    if (path.has_parent_path()) {
        utils::create_folders(path.parent_path(), ec);
        if (ec) return "cannot create folder '" + path.parent_path().string() + "': " + ec.message();
    }
    std::lock_guard lock(buffers_mutex_);
    // The text is written after room for the scrambled header and scrambled
    // where it lies, in memory kept from save to save.
    const auto size_it = buffers_.last_size.find(path);
    const std::size_t expected = save_room(size_it != buffers_.last_size.end() ? size_it->second : snapshot.size_hint);
    std::string& content = buffers_.text;
    if (content.capacity() / 2 > expected) std::string().swap(content);  // far larger than needed
    content.clear();
    if (content.capacity() < expected) {
        content.reserve(expected);
        utils::advise_huge_pages(content.data(), content.capacity());
    }
    content.append(SCRAMBLE_HEADER_SIZE, '\0');
    content.push_back('[');
    bool first = true;
    for (const ConversationSnapshot& c : snapshot.conversations) {
        if (!first) content += ", ";
        first = false;
        write_conversation_json(content, c.id, c.title, c.messages, c.created_at, c.mode, c.history);
    }
    if (snapshot.unreadable)
        for (const Json& j : *snapshot.unreadable) {
            if (!first) content += ", ";
            first = false;
            utils::append_text(content, j);
        }
    content.push_back(']');

    encrypt_in_place(content, buffers_.keystream);
    const utils::WriteResult w = utils::replace_file(path, content);
    if (!w) return "cannot save conversations to '" + path.string() + "': " + w.error;
    buffers_.last_size[path] = content.size();
    return {};
}

}  // namespace zephra::detail
