#include "app/data/storage.h"
#include "app/data/storage_writer_p.h"
#include "app/utils/private_files.h"
#include "app/utils/file_read.h"
#include "app/diag/console.h"
#include "app/utils/json_parse.h"
#include "app/utils/time_text.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "app/data/crypto.h"
#include "app/data/paths.h"
#include "app/data/todos.h"
#include "app/utils/atomic_file.h"
#include "app/utils/big_buffer.h"
#include "app/utils/text.h"

namespace zephra {

namespace fs = std::filesystem;

namespace {

struct ConvFileOverride {
    std::mutex mutex;
    fs::path path;
};

ConvFileOverride& conv_file_override() {
    static ConvFileOverride o;
    return o;
}


// Whether something exists at p (a link is not followed). ec is set only when
// that cannot be told (a folder on the way cannot be searched, ...).
bool exists_no_follow(const fs::path& p, std::error_code& ec) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
        ec.clear();
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR)
        ec.clear();
    else
        ec.assign(errno, std::generic_category());
    return false;
}

// A conversation id that can safely name a file inside the checklist folder.
bool is_plain_file_name(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Why a file could not be turned into a conversation list, or "" when it was.
// The file's bytes are unscrambled where they lie (they are not needed
// afterwards), with the keystream in the store's own buffer: no second
// buffer of the file's size.
std::string parse_content(std::string& bytes, KeystreamBuffer& keystream, Json& out) {
    std::string_view plain = bytes;
    try {
        if (auto unscrambled = decrypt_in_place(bytes, keystream)) plain = *unscrambled;
    } catch (const std::exception& e) {
        return e.what();
    }
    if (!utils::is_valid_utf8(plain)) return "content is not UTF-8";
    if (plain.substr(0, 3) == "\xEF\xBB\xBF") return "content starts with a byte-order mark";
    try {
        out = utils::parse_json_limited(plain);
    } catch (const std::exception& e) {
        return std::string("content is not JSON: ") + e.what();
    }
    if (!out.is_array()) return "content is not a JSON array";
    return {};
}

enum class ReadResult { Missing, Read, Failed };

using detail::save_room;

// The file's bytes into `out`, whose memory is kept (the store reads into
// the buffer the saves write from).
ReadResult read_whole_file(const fs::path& p, std::string& out) {
    out.clear();
    std::error_code ec;
    const bool exists = exists_no_follow(p, ec);
    if (ec) return ReadResult::Failed;
    if (!exists) return ReadResult::Missing;
    const utils::FileRead read = utils::read_whole_file_into(p, out, &save_room);
    return read.ok() ? ReadResult::Read : ReadResult::Failed;
}

}  // namespace

std::string normalize_mode(std::string_view mode) {
    if (mode == "learn") mode = "teach";
    if (mode == "task" || mode == "teach") return std::string(mode);
    return "task";
}

std::string new_conversation_id() {
    unsigned char raw[6];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : raw) {
        id.push_back(digits[b >> 4]);
        id.push_back(digits[b & 15]);
    }
    return id;
}

std::string local_iso_timestamp() {
    const auto now = std::chrono::system_clock::now();
    std::string text = utils::time_text(now, "%Y-%m-%dT%H:%M:%S");
    if (!utils::whole_second(now)) text += "." + utils::second_fraction(now, 6);
    return text;
}

// --- Conversation -------------------------------------------------------------

Conversation::Conversation(std::optional<std::string> conv_id, std::string title_, std::optional<Json> messages_,
                           std::optional<std::string> created_at_,
                           std::shared_ptr<agents::HistoryKeeper> history_keeper_, std::string_view mode_)
    : id(conv_id && !conv_id->empty() ? std::move(*conv_id) : new_conversation_id()),
      title(std::move(title_)),
      messages(messages_ && !messages_->empty() ? std::move(*messages_) : Json::array()),
      created_at(created_at_ && !created_at_->empty() ? std::move(*created_at_) : local_iso_timestamp()),
      history_keeper(history_keeper_ ? std::move(history_keeper_) : std::make_shared<agents::HistoryKeeper>()),
      mode(normalize_mode(mode_)) {}

Json Conversation::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["title"] = title;
    d["messages"] = messages;
    d["created_at"] = created_at;
    d["mode"] = mode;
    d["mm"] = history_keeper->to_dict().to_json();
    return d;
}

void Conversation::write_json(std::string& out) const {
    // The snapshot is taken under the history's own lock and shares only
    // immutable records; no lock is held while it is written out.
    detail::write_conversation_json(out, id, title, messages, created_at, mode, history_keeper->to_dict());
}

// Reading rules of a stored object:
//   "id"          absent: missing key; null or "": new id; text: the id
//   "title"       absent: "New Chat"; text
//   "messages"    absent or null: empty; array (elements unchecked)
//   "created_at"  absent, null or "": the time of loading; text
//   "mode"        absent: "task"; text, normalised
//   "mm"          an object: the history's stored form; anything else: empty history
// Any other kind of value is a type error. Unknown members are ignored.
namespace {

// Every check comes before anything is taken, so a record that fails keeps
// all of its content (the store writes it back unchanged). With `owned`
// (the same object as `d`, given by a caller that no longer needs it) the
// texts, messages and history records are moved out instead of copied.
Conversation read_conversation(const Json& d, Json* owned) {
    if (!d.is_object()) throw ConversationFormatError("conversation is not an object");
    const auto id_it = d.find("id");
    if (id_it == d.end()) throw ConversationFormatError("conversation has no \"id\"");
    if (!id_it->is_string() && !id_it->is_null()) throw ConversationFormatError("\"id\" is not text");
    const auto title_it = d.find("title");
    if (title_it != d.end() && !title_it->is_string()) throw ConversationFormatError("\"title\" is not text");
    auto messages_it = d.find("messages");
    if (messages_it != d.end() && messages_it->is_null()) messages_it = d.end();
    if (messages_it != d.end() && !messages_it->is_array())
        throw ConversationFormatError("\"messages\" is not an array");
    auto created_it = d.find("created_at");
    if (created_it != d.end() && created_it->is_null()) created_it = d.end();
    if (created_it != d.end() && !created_it->is_string())
        throw ConversationFormatError("\"created_at\" is not text");
    const auto mode_it = d.find("mode");
    if (mode_it != d.end() && !mode_it->is_string()) throw ConversationFormatError("\"mode\" is not text");

    // Nothing below throws ConversationFormatError.
    auto text = [owned](const Json& v) {
        return owned ? std::move(const_cast<Json&>(v).get_ref<std::string&>()) : v.get<std::string>();
    };
    std::optional<std::string> id;
    if (id_it->is_string()) id = text(*id_it);
    std::string title = title_it != d.end() ? text(*title_it) : std::string("New Chat");
    std::optional<Json> messages;
    if (messages_it != d.end()) {
        if (owned)
            messages = std::move(const_cast<Json&>(*messages_it));
        else
            messages = *messages_it;
    }
    std::optional<std::string> created_at;
    if (created_it != d.end()) created_at = text(*created_it);
    const std::string mode = mode_it != d.end() ? mode_it->get<std::string>() : std::string("task");

    std::shared_ptr<agents::HistoryKeeper> history;
    if (auto it = d.find("mm"); it != d.end() && it->is_object())
        history = owned ? agents::HistoryKeeper::from_dict(std::move(const_cast<Json&>(*it)))
                        : agents::HistoryKeeper::from_dict(*it);

    return Conversation(std::move(id), std::move(title), std::move(messages), std::move(created_at),
                        std::move(history), mode);
}

}  // namespace

Conversation Conversation::from_dict(const Json& d) { return read_conversation(d, nullptr); }

Conversation Conversation::from_dict(Json&& d) { return read_conversation(d, &d); }

// --- ConversationStore ----------------------------------------------------------

fs::path current_conv_file() {
    {
        std::lock_guard lock(conv_file_override().mutex);
        if (!conv_file_override().path.empty()) return conv_file_override().path;
    }
    return paths::conversations_file();
}

void set_conv_file(const fs::path& path) {
    std::lock_guard lock(conv_file_override().mutex);
    conv_file_override().path = path;
}

std::optional<fs::path> ConversationStore::legacy_path_for(const fs::path& file) {
    const std::string s = file.string();
    static constexpr std::string_view data_ext = ".data";
    if (s.size() < data_ext.size() || s.compare(s.size() - data_ext.size(), data_ext.size(), data_ext) != 0)
        return std::nullopt;
    return fs::path(s.substr(0, s.size() - data_ext.size()) + ".json");
}

void flush_conversation_writes() { detail::ConversationWriter::instance().flush(); }

void storage_testing::set_before_write(std::function<void(const fs::path&)> hook) {
    detail::ConversationWriter::instance().set_before_write(std::move(hook));
}

ConversationStore::ConversationStore()
    : file_path(current_conv_file()), results_(std::make_shared<detail::SaveResults>()) {
    load();
}

ConversationStore::~ConversationStore() {
    flush();
    results_->close();
}

void ConversationStore::flush() { detail::ConversationWriter::instance().flush(); }

bool ConversationStore::set_aside(const fs::path& file) {
    // A new name in the same folder that replaces nothing: the rename itself
    // refuses an existing destination.
    const std::string stamp = [] {
        std::string t = local_iso_timestamp().substr(0, 19);
        for (char& c : t)
            if (c == ':') c = '-';
        return t;
    }();
    for (int n = 0; n < 1000; ++n) {
        const fs::path candidate =
            file.string() + ".unreadable-" + stamp + (n == 0 ? std::string() : "-" + std::to_string(n));
        std::error_code ec;
        if (exists_no_follow(candidate, ec) || ec) continue;
        if (paths::detail::rename_with_retry(file, candidate, 1)) {
            set_aside_path_ = candidate;
            return true;
        }
        // Only a name taken in the meantime is worth another try.
        if (!exists_no_follow(candidate, ec)) return false;
    }
    return false;
}

void ConversationStore::load() {
    // What is queued is written first: the file read is the last one saved,
    // and no queued save lands after a set-aside or a clean-up below.
    flush();
    conversations.clear();
    unreadable_.reset();  // a reload must not write them back twice
    set_aside_path_.clear();
    blocked_ = false;

    const std::optional<fs::path> legacy = legacy_path_for(file_path);
    std::error_code ec;
    const bool migration = legacy && !exists_no_follow(file_path, ec) && exists_no_follow(*legacy, ec);
    const fs::path& source = migration ? *legacy : file_path;

    // The file is read into the buffer the saves write from, and
    // unscrambled with their keystream memory: a load and the saves after
    // it share them instead of paying for fresh pages each.
    Json list;
    ReadResult read = ReadResult::Missing;
    std::string problem;
    detail::ConversationWriter::instance().with_buffers([&](detail::ConversationWriter::Buffers& buffers) {
        std::string& bytes = buffers.text;
        read = read_whole_file(source, bytes);
        if (read == ReadResult::Missing) return;
        problem = read == ReadResult::Failed ? "file cannot be read" : parse_content(bytes, buffers.keystream, list);
        last_file_size_ = bytes.size();
        bytes.clear();
    });
    bool decoded = false;
    if (read != ReadResult::Missing) {
        if (problem.empty()) {
            decoded = true;
            std::string first_problem;
            std::vector<Json> unreadable;
            for (Json& item : list) {
                try {
                    // The parsed list is not used afterwards: its records move.
                    conversations.push_back(std::make_shared<Conversation>(Conversation::from_dict(std::move(item))));
                } catch (const ConversationFormatError& e) {
                    if (first_problem.empty()) first_problem = e.what();
                    unreadable.push_back(std::move(item));
                }
            }
            if (!unreadable.empty()) {
                diag::console_line("[storage] " + std::to_string(unreadable.size()) + " entr" +
                                   (unreadable.size() == 1 ? "y" : "ies") + " of '" + source.string() +
                                   "' could not be read as a conversation (" + first_problem +
                                   "); kept in the file unchanged");
                unreadable_ = std::make_shared<const std::vector<Json>>(std::move(unreadable));
            }
        } else {
            // Never overwritten or deleted: move it out of the way first.
            if (set_aside(source)) {
                diag::console_error_line_of("[storage] conversation file '", source.string(), "' could not be read (", problem, "); set aside as '", set_aside_path_.string(), "'");
            } else {
                // Without the move the file would be overwritten by the next
                // save (or removed as a leftover): refuse to write instead.
                blocked_ = true;
                diag::console_error_line_of("[storage] conversation file '", source.string(), "' could not be read (", problem, ") nor set aside; conversations will not be saved");
            }
        }
    }

    // Written before the constructor returns: errors go to its caller, and
    // the legacy file stays.
    if (migration && decoded) {
        const std::string error = detail::ConversationWriter::instance().save_and_wait(file_path, snapshot());
        if (!error.empty()) throw std::runtime_error(error);
    }

    if (legacy && !blocked_ && exists_no_follow(*legacy, ec) && exists_no_follow(file_path, ec)) {
        std::error_code ignore;
        fs::remove(*legacy, ignore);
    }
}

std::shared_ptr<const detail::StoreSnapshot> ConversationStore::snapshot() const {
    // Cheap on purpose, it runs on the GUI thread: texts and display records
    // are copied, history records shared; the writer thread does the rest.
    auto snap = std::make_shared<detail::StoreSnapshot>();
    snap->conversations.reserve(conversations.size());
    for (const auto& c : conversations)
        snap->conversations.push_back(
            detail::ConversationSnapshot{c->id, c->title, c->created_at, c->mode, c->messages, c->history_keeper->to_dict()});
    snap->unreadable = unreadable_;
    snap->size_hint = last_file_size_;
    return snap;
}

void ConversationStore::save(SaveFailed on_failure) {
    if (blocked_)
        throw std::runtime_error("conversations not saved: the unreadable file '" + file_path.string() +
                                 "' could not be set aside and is kept as it is");
    detail::ConversationWriter::instance().save(file_path, snapshot(), results_, std::move(on_failure));
}

std::shared_ptr<Conversation> ConversationStore::create_conversation(const std::string& title,
                                                                     std::string_view mode, SaveFailed on_failure) {
    auto conv = std::make_shared<Conversation>(std::nullopt, title, std::nullopt, std::nullopt, nullptr, mode);
    conversations.insert(conversations.begin(), conv);
    save(std::move(on_failure));
    return conv;
}

std::shared_ptr<Conversation> ConversationStore::get_conversation(std::string_view conv_id) const {
    for (const auto& c : conversations)
        if (c->id == conv_id) return c;
    return nullptr;
}

void ConversationStore::delete_conversation(std::string_view conv_id, SaveFailed on_failure) {
    std::erase_if(conversations, [&](const auto& c) { return c->id == conv_id; });
    save(std::move(on_failure));
    // Ids come from the file and may be any text: only a plain file name may
    // name a file, so nothing outside the checklist folder is ever removed.
    // Removed in the queue behind the save, and only once it is written.
    if (is_plain_file_name(conv_id))
        detail::ConversationWriter::instance().remove_after_save(todos::todos_path(std::string(conv_id)), file_path);
}

void ConversationStore::update_title(std::string_view conv_id, const std::string& title, SaveFailed on_failure) {
    if (auto c = get_conversation(conv_id)) {
        c->title = title;
        save(std::move(on_failure));
    }
}

void ConversationStore::update_mode(std::string_view conv_id, std::string_view mode) {
    auto c = get_conversation(conv_id);
    if (!c || !c->messages.empty()) return;
    c->mode = normalize_mode(mode);
    save();
}

void ConversationStore::add_message(std::string_view conv_id, const Json& message) {
    if (auto c = get_conversation(conv_id)) {
        c->messages.push_back(message);
        save();
    }
}

void ConversationStore::update_last_assistant_message(std::string_view conv_id, const std::string& content) {
    auto c = get_conversation(conv_id);
    if (!c || !c->messages.is_array() || c->messages.empty()) return;
    Json& last = c->messages.back();
    if (!last.is_object()) return;
    const auto role = last.find("role");
    if (role == last.end() || !role->is_string() || role->get_ref<const std::string&>() != "assistant") return;
    last["content"] = content;
    save();
}

}  // namespace zephra
