// Fallback credential store: one JSON file readable by its owner only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/platform/credential_store.h"
#include "app/utils/private_files.h"
#include "app/utils/file_read.h"
#include "app/utils/atomic_file.h"
#include "app/utils/json_parse.h"

namespace zephra::platform {

namespace {

using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string errno_text(const std::string& what, const fs::path& p) {
    return what + " " + p.string() + ": " + std::strerror(errno);
}

// Replaces the file in one step, owner-only from its creation on.
void write_private_file(const fs::path& target, const std::string& bytes) {
    const utils::WriteResult w = utils::replace_file(target, bytes, 0600);
    if (!w) throw CredentialStoreError("cannot replace " + target.string() + ": " + w.error);
}

class FileCredentialStore final : public CredentialStore {
public:
    explicit FileCredentialStore(fs::path file) : file_(std::move(file)) {}

    std::string kind() const override { return "file"; }

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        const OJson doc = load(/*set_aside_bad=*/false);
        const auto s = doc.find(service);
        if (s == doc.end() || !s->is_object()) return std::nullopt;
        const auto a = s->find(account);
        if (a == s->end() || !a->is_string()) return std::nullopt;
        return a->get<std::string>();
    }

    void write(const std::string& service, const std::string& account, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        OJson doc = load(/*set_aside_bad=*/true);
        if (!doc[service].is_object()) doc[service] = OJson::object();
        doc[service][account] = secret;
        store(doc);
    }

    void remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        std::error_code ec;
        if (!fs::exists(file_, ec)) return;
        OJson doc = load(/*set_aside_bad=*/true);
        auto s = doc.find(service);
        if (s == doc.end() || !s->is_object() || !s->contains(account)) return;
        s->erase(account);
        if (s->empty()) doc.erase(service);
        if (doc.empty()) {
            if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
                throw CredentialStoreError(errno_text("cannot delete", file_));
            return;
        }
        store(doc);
    }

private:
    // The file's object; an empty object when it is missing. A file that is
    // not a JSON object is treated as empty for reading and, before a
    // write, renamed aside so nothing in it is lost.
    OJson load(bool set_aside_bad) {
        const utils::FileRead read = utils::read_whole_file(file_);
        if (read.missing()) return OJson::object();
        if (!read.ok()) throw CredentialStoreError("cannot read " + file_.string() + ": " + read.error);
        OJson doc = utils::parse_json_or_discarded(read.bytes);
        if (doc.is_object()) return doc;
        if (set_aside_bad) {
            fs::path aside = file_;
            aside += ".unreadable-" + std::to_string(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
            std::error_code ec;
            fs::rename(file_, aside, ec);
            if (ec) throw CredentialStoreError("cannot set aside " + file_.string() + ": " + ec.message());
        }
        return OJson::object();
    }

    void store(const OJson& doc) {
        std::error_code ec;
        utils::create_folders(file_.parent_path(), ec);
        write_private_file(file_, doc.dump(2) + "\n");
    }

    fs::path file_;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_file_credential_store(const std::filesystem::path& file) {
    return std::make_unique<FileCredentialStore>(file);
}

}  // namespace zephra::platform
