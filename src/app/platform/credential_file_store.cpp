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

namespace zephra::platform {

namespace {

using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string errno_text(const std::string& what, const fs::path& p) {
    return what + " " + p.string() + ": " + std::strerror(errno);
}

// Writes `bytes` to a new file next to `target` (created 0600 so the secret
// is never readable by others, not even for a moment), syncs it and renames
// it over the target.
void write_private_file(const fs::path& target, const std::string& bytes) {
    fs::path tmp = target;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw CredentialStoreError(errno_text("cannot create", tmp));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto msg = errno_text("cannot write", tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            throw CredentialStoreError(msg);
        }
        done += static_cast<std::size_t>(n);
    }
    // The umask may have narrowed the mode further, never widened it; make
    // the mode exact in any case.
    ::fchmod(fd, 0600);
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const auto msg = errno_text("cannot sync", tmp);
        ::unlink(tmp.c_str());
        throw CredentialStoreError(msg);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const auto msg = errno_text("cannot replace", target);
        ::unlink(tmp.c_str());
        throw CredentialStoreError(msg);
    }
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
        std::error_code ec;
        if (!fs::exists(file_, ec)) return OJson::object();
        std::ifstream in(file_, std::ios::binary);
        if (!in) throw CredentialStoreError("cannot read " + file_.string());
        std::stringstream buf;
        buf << in.rdbuf();
        OJson doc = OJson::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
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
        fs::create_directories(file_.parent_path(), ec);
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
