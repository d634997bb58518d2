// The installer download: one attempt per call, resuming a partial file of
// the same release, verified by size and SHA-256 before it is handed back.

#include "app/update/updater.h"
#include "app/utils/private_files.h"
#include "app/utils/json_parse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "app/data/paths.h"
#include "app/net/net_transport.h"
#include "app/net/wire_settings.h"
#include "app/update/private/update_http.h"
#include "app/update/private/update_log.h"
#include "app/utils/ascii.h"
#include "app/utils/atomic_file.h"
#include "app/utils/file_read.h"

namespace zephra::update {

using detail::updater_log;

namespace {

constexpr long kReceiveBufferBytes = 256 * 1024;

const char kMismatch[] =
    "SHA-256 mismatch (downloaded file does not match manifest \xE2\x80\x94 possible mirror tampering or corruption)";

std::filesystem::filesystem_error fs_error(const std::string& what, const std::string& path, int err) {
    return std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// What lies at a path, without following a final symbolic link.
struct Entry {
    bool exists = false;
    bool regular = false;
    std::int64_t size = 0;
};

Entry entry_at(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true, S_ISREG(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

// Opens a regular file of this user without following a symbolic link and
// without blocking on a FIFO; anything else is refused.
int open_regular(const std::string& path, int flags) {
    std::string why;
    const int fd = utils::open_own_file(path, flags, why);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) throw DownloadError("refusing to use " + path + ": it is a symbolic link");
        if (err == EINVAL) throw DownloadError("refusing to use " + path + ": it is not a regular file");
        if (err == EPERM) throw DownloadError("refusing to use " + path + ": it is another user's file");
        throw fs_error("cannot open the installer file", path, err);
    }
    return fd;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), md, &len);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }
};

// Feeds the first `limit` bytes of `fd` (all when negative) into `sha`.
std::int64_t hash_fd(int fd, Sha256& sha, std::int64_t chunk, std::int64_t limit, const std::string& path) {
    std::vector<char> buf(static_cast<std::size_t>(chunk));
    std::int64_t total = 0;
    while (limit < 0 || total < limit) {
        std::size_t want = buf.size();
        if (limit >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(chunk, limit - total));
        const ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs_error("cannot read the installer file", path, errno);
        }
        if (n == 0) break;
        sha.update(buf.data(), static_cast<std::size_t>(n));
        total += n;
    }
    return total;
}

void write_all(int fd, const char* data, std::size_t n, const std::string& path) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw fs_error("cannot write the installer file", path, errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The note beside a partial file naming the release it belongs to; a
// partial file is only continued for the same version and hash.
std::string sidecar_of(const std::string& target) { return target + ".part.json"; }

bool sidecar_matches(const std::string& target, const std::string& version, const std::string& sha) {
    const std::string side = sidecar_of(target);
    if (const Entry e = entry_at(side); !e.regular) return false;
    const utils::FileRead read = utils::read_whole_file(side, 4096);
    if (!read.ok()) return false;
    try {
        const Json j = utils::parse_json_limited(read.bytes);
        return j.value("version", "") == version && j.value("sha256", "") == sha;
    } catch (const std::exception&) {
        return false;
    }
}

void write_sidecar(const std::string& target, const std::string& version, const std::string& sha) {
    const std::string side = sidecar_of(target);
    if (const Entry e = entry_at(side); e.exists && !e.regular) remove_quietly(side);
    Json j = Json::object();
    j["version"] = version;
    j["sha256"] = sha;
    const utils::WriteResult w = utils::replace_file(side, utils::dump_indented(j, 2), 0600u);
    if (!w) throw fs_error("cannot write " + side + ": " + w.error, side, EIO);
}

void discard(const std::string& target) {
    remove_quietly(target);
    remove_quietly(sidecar_of(target));
}

}  // namespace

std::filesystem::path download_dir() { return paths::ROOT() / "updates"; }

std::string _installer_filename() { return _local_installer_basename(); }

// The per-user download folder, made private; a link or someone else's
// folder in its place is set aside and the folder made anew, or refused.
static std::string ensure_download_dir() {
    const std::filesystem::path dir = download_dir();
    std::error_code ec;
    utils::create_folders(dir, ec);
    if (ec) throw fs_error("cannot create the update folder", dir, ec.value());
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throw fs_error("cannot read the update folder", dir, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw DownloadError("refusing to use " + dir.string() + ": it is not a private folder of this user");
    if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
    return dir.string();
}

std::string installer_target_path(std::string_view) {
    return (std::filesystem::path(ensure_download_dir()) / _installer_filename()).string();
}

std::string _sha256_of(const std::string& path, std::int64_t chunk_bytes) {
    Fd f{open_regular(path, O_RDONLY)};
    Sha256 sha;
    hash_fd(f.fd, sha, chunk_bytes > 0 ? chunk_bytes : kHashBlockBytes, -1, path);
    return sha.hex();
}

namespace {

// One download attempt: its target and what has arrived so far.
class InstallerDownload {
public:
    InstallerDownload(const Manifest& manifest, const ProgressFn& progress, std::int64_t chunk_bytes,
                      double stall_seconds)
        : manifest_(manifest), progress_(progress), chunk_bytes_(chunk_bytes), stall_seconds_(stall_seconds),
          target_(installer_target_path(manifest.version)), expected_(utils::ascii_lower(manifest.sha256)),
          url_(manifest.download_url) {
        pending_.reserve(static_cast<std::size_t>(chunk_bytes_));
    }

    std::string run();

private:
    void _learn_total();
    bool _reuse_finished_file();
    void _choose_resume_offset();
    net::TransportRequest _request() const;
    void _receive();
    void _on_head(const HttpReply& head);
    void _on_body(std::string_view data);
    void _write_piece(const char* data, std::size_t n);
    void _flush_piece(bool report);
    std::string _verify();

    const Manifest& manifest_;
    const ProgressFn& progress_;
    const std::int64_t chunk_bytes_;
    const double stall_seconds_;
    const std::string target_;
    const std::string expected_;
    const std::string& url_;

    std::int64_t total_ = 0;
    std::int64_t offset_ = 0;
    Fd out_;
    Sha256 sha_;
    std::int64_t done_ = 0;
    std::string pending_;
};

std::string InstallerDownload::run() {
    _learn_total();
    if (_reuse_finished_file()) return target_;
    _choose_resume_offset();
    _receive();
    return _verify();
}

// The size the manifest gives, or else the one the server announces.
void InstallerDownload::_learn_total() {
    total_ = manifest_.size_bytes;
    if (total_ <= 0) {
        const auto probed = probe_download_size(url_);
        total_ = probed && *probed > 0 ? *probed : 0;
    }
}

// A finished file of the right size and hash is handed back as it is; a
// full-size one with another hash is dropped.
bool InstallerDownload::_reuse_finished_file() {
    const Entry existing = entry_at(target_);
    if (existing.exists && !existing.regular)
        throw DownloadError("refusing to use " + target_ + ": it is not a regular file");
    if (!existing.regular) return false;
    const std::int64_t s = existing.size;
    if (s > 0 && (total_ <= 0 || s == total_) && _sha256_of(target_) == expected_) {
        qCInfo(updater_log, "reusing existing installer at %s (hash match)", target_.c_str());
        remove_quietly(sidecar_of(target_));
        if (progress_) {
            const std::int64_t n = total_ > 0 ? total_ : s;
            progress_(n, n);
        }
        return true;
    }
    if (total_ > 0 && s == total_) discard(target_);
    return false;
}

// A partial file is continued only when its note names this release and it
// is not longer than the installer.
void InstallerDownload::_choose_resume_offset() {
    const Entry existing = entry_at(target_);
    offset_ = existing.regular ? existing.size : 0;
    if (offset_ > 0 && !sidecar_matches(target_, manifest_.version, expected_)) {
        qCInfo(updater_log, "partial installer at %s belongs to another release; starting over", target_.c_str());
        discard(target_);
        offset_ = 0;
    }
    if (total_ > 0 && offset_ > total_) {
        discard(target_);
        offset_ = 0;
    }
}

net::TransportRequest InstallerDownload::_request() const {
    net::TransportRequest req;
    req.method = "GET";
    req.url = url_;
    const double connect = wire_settings::_DOWNLOAD_CONNECT_TIMEOUT_SEC;
    req.timeout = Timeout(connect, stall_seconds_, stall_seconds_, connect);
    req.trust_env = _trust_env_for(url_);
    // Larger reads than libcurl's 16 KiB default: fewer callbacks and
    // copies per megabyte on a fast link.
    req.receive_buffer = kReceiveBufferBytes;
    if (offset_ > 0) req.headers["Range"] = "bytes=" + std::to_string(offset_) + "-";
    return req;
}

void InstallerDownload::_receive() {
    try {
        detail::stream_following(
            _request(), [this](const HttpReply& head) { _on_head(head); },
            [this](std::string_view data) { _on_body(data); });
        if (out_.fd >= 0) _flush_piece(true);
    } catch (const TransportError& e) {
        // Whatever arrived stays on disk for the next attempt.
        if (out_.fd >= 0) _flush_piece(false);
        throw DownloadError(std::string("download failed: ") + e.what(), std::current_exception());
    }
    if (out_.fd < 0) throw DownloadError("download failed: no answer from " + url_);
}

// The answer's status decides between appending to the partial file and
// starting it over; the kept prefix counts towards the hash.
void InstallerDownload::_on_head(const HttpReply& head) {
    if (head.status == 416) {
        discard(target_);
        throw DownloadError("server rejected resume (416). Delete the partial file and retry to start fresh.");
    }
    if (offset_ > 0 && head.status != 206) offset_ = 0;
    if (head.status != 200 && head.status != 206)
        throw DownloadError("download failed: HTTP " + std::to_string(head.status) + " from " + url_);
    if (total_ <= 0) {
        const auto size = _size_from_headers(head);
        total_ = size && *size > 0 ? *size : 0;
    }
    const bool append = head.status == 206 && offset_ > 0;
    write_sidecar(target_, manifest_.version, expected_);
    out_.fd = open_regular(target_, O_RDWR | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (append) {
        done_ = hash_fd(out_.fd, sha_, kHashBlockBytes, offset_, target_);
        if (done_ != offset_) throw DownloadError("the partial installer file changed while resuming");
    }
    if (progress_ && total_ > 0) progress_(done_, total_);
}

// The body is written in pieces of `chunk_bytes`, progress reported after each.
void InstallerDownload::_on_body(std::string_view data) {
    while (!data.empty()) {
        const std::size_t room = static_cast<std::size_t>(chunk_bytes_) - pending_.size();
        const std::size_t n = std::min(room, data.size());
        pending_.append(data.data(), n);
        data.remove_prefix(n);
        if (pending_.size() == static_cast<std::size_t>(chunk_bytes_)) _flush_piece(true);
    }
}

void InstallerDownload::_write_piece(const char* data, std::size_t n) {
    write_all(out_.fd, data, n, target_);
    sha_.update(data, n);
    done_ += static_cast<std::int64_t>(n);
}

void InstallerDownload::_flush_piece(bool report) {
    if (pending_.empty()) return;
    _write_piece(pending_.data(), pending_.size());
    pending_.clear();
    if (report && progress_ && !progress_(done_, total_)) throw DownloadCancelled();
}

// The finished file must have the announced size and the manifest's hash;
// otherwise it is discarded.
std::string InstallerDownload::_verify() {
    struct stat st {};
    if (::fstat(out_.fd, &st) != 0) throw fs_error("cannot read the installer file", target_, errno);
    const std::int64_t actual = static_cast<std::int64_t>(st.st_size);
    ::close(out_.fd);
    out_.fd = -1;
    if (total_ > 0 && actual != total_) {
        discard(target_);
        throw DownloadError("downloaded " + std::to_string(actual) + " bytes, expected " + std::to_string(total_));
    }
    if (sha_.hex() != expected_) {
        discard(target_);
        throw DownloadError(kMismatch);
    }
    remove_quietly(sidecar_of(target_));
    qCInfo(updater_log, "installer downloaded to %s (%lld bytes, hash OK)", target_.c_str(),
           static_cast<long long>(actual));
    return target_;
}

}  // namespace

std::string download(const Manifest& manifest, const ProgressFn& progress, std::int64_t chunk_bytes,
                     double stall_seconds) {
    if (chunk_bytes <= 0) throw std::invalid_argument("chunk_bytes must be positive");
    return InstallerDownload(manifest, progress, chunk_bytes, stall_seconds).run();
}

}  // namespace zephra::update
