// The installer download: one attempt per call, resuming a partial file of
// the same release, verified by size and SHA-256 before it is handed back.

#include "app/update/updater.h"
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

// Opens a regular file without following a symbolic link and without
// blocking on a FIFO; anything else is refused.
int open_regular(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) throw DownloadError("refusing to use " + path + ": it is a symbolic link");
        throw fs_error("cannot open the installer file", path, err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw DownloadError("refusing to use " + path + ": it is not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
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
// folder in its place is refused.
static std::string ensure_download_dir() {
    const std::filesystem::path dir = download_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw fs_error("cannot create the update folder", dir, errno);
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

std::string download(const Manifest& manifest, const ProgressFn& progress, std::int64_t chunk_bytes,
                     double stall_seconds) {
    if (chunk_bytes <= 0) throw std::invalid_argument("chunk_bytes must be positive");
    const std::string target = installer_target_path(manifest.version);
    const std::string expected = utils::ascii_lower(manifest.sha256);
    const std::string& url = manifest.download_url;

    std::int64_t total = manifest.size_bytes;
    if (total <= 0) {
        const auto probed = probe_download_size(url);
        total = probed && *probed > 0 ? *probed : 0;
    }

    Entry existing = entry_at(target);
    if (existing.exists && !existing.regular)
        throw DownloadError("refusing to use " + target + ": it is not a regular file");
    if (existing.regular) {
        const std::int64_t s = existing.size;
        if (s > 0 && (total <= 0 || s == total) && _sha256_of(target) == expected) {
            qCInfo(updater_log, "reusing existing installer at %s (hash match)", target.c_str());
            remove_quietly(sidecar_of(target));
            if (progress) {
                const std::int64_t n = total > 0 ? total : s;
                progress(n, n);
            }
            return target;
        }
        if (total > 0 && s == total) discard(target);
    }

    existing = entry_at(target);
    std::int64_t offset = existing.regular ? existing.size : 0;
    if (offset > 0 && !sidecar_matches(target, manifest.version, expected)) {
        qCInfo(updater_log, "partial installer at %s belongs to another release; starting over", target.c_str());
        discard(target);
        offset = 0;
    }
    if (total > 0 && offset > total) {
        discard(target);
        offset = 0;
    }

    net::TransportRequest req;
    req.method = "GET";
    req.url = url;
    const double connect = wire_settings::_DOWNLOAD_CONNECT_TIMEOUT_SEC;
    req.timeout = Timeout(connect, stall_seconds, stall_seconds, connect);
    req.trust_env = _trust_env_for(url);
    // Larger reads than libcurl's 16 KiB default: fewer callbacks and
    // copies per megabyte on a fast link.
    req.receive_buffer = kReceiveBufferBytes;
    if (offset > 0) req.headers["Range"] = "bytes=" + std::to_string(offset) + "-";

    Fd out;
    Sha256 sha;
    std::int64_t done = 0;
    std::string pending;
    pending.reserve(static_cast<std::size_t>(chunk_bytes));

    auto write_piece = [&](const char* data, std::size_t n) {
        write_all(out.fd, data, n, target);
        sha.update(data, n);
        done += static_cast<std::int64_t>(n);
    };
    auto flush_piece = [&](bool report) {
        if (pending.empty()) return;
        write_piece(pending.data(), pending.size());
        pending.clear();
        if (report && progress && !progress(done, total)) throw DownloadCancelled();
    };

    try {
        detail::stream_following(
            req,
            [&](const HttpReply& head) {
                if (head.status == 416) {
                    discard(target);
                    throw DownloadError(
                        "server rejected resume (416). Delete the partial file and retry to start fresh.");
                }
                if (offset > 0 && head.status != 206) offset = 0;
                if (head.status != 200 && head.status != 206)
                    throw DownloadError("download failed: HTTP " + std::to_string(head.status) + " from " + url);
                if (total <= 0) {
                    const auto size = _size_from_headers(head);
                    total = size && *size > 0 ? *size : 0;
                }
                const bool append = head.status == 206 && offset > 0;
                write_sidecar(target, manifest.version, expected);
                out.fd = open_regular(target, O_RDWR | O_CREAT | (append ? O_APPEND : O_TRUNC));
                if (append) {
                    // The kept prefix counts towards the hash.
                    done = hash_fd(out.fd, sha, kHashBlockBytes, offset, target);
                    if (done != offset) throw DownloadError("the partial installer file changed while resuming");
                }
                if (progress && total > 0) progress(done, total);
            },
            [&](std::string_view data) {
                while (!data.empty()) {
                    const std::size_t room = static_cast<std::size_t>(chunk_bytes) - pending.size();
                    const std::size_t n = std::min(room, data.size());
                    pending.append(data.data(), n);
                    data.remove_prefix(n);
                    if (pending.size() == static_cast<std::size_t>(chunk_bytes)) flush_piece(true);
                }
            });
        if (out.fd >= 0) flush_piece(true);
    } catch (const TransportError& e) {
        // Whatever arrived stays on disk for the next attempt.
        if (out.fd >= 0) flush_piece(false);
        throw DownloadError(std::string("download failed: ") + e.what(), std::current_exception());
    }
    if (out.fd < 0) throw DownloadError("download failed: no answer from " + url);

    struct stat st {};
    if (::fstat(out.fd, &st) != 0) throw fs_error("cannot read the installer file", target, errno);
    const std::int64_t actual = static_cast<std::int64_t>(st.st_size);
    ::close(out.fd);
    out.fd = -1;
    if (total > 0 && actual != total) {
        discard(target);
        throw DownloadError("downloaded " + std::to_string(actual) + " bytes, expected " + std::to_string(total));
    }
    if (sha.hex() != expected) {
        discard(target);
        throw DownloadError(kMismatch);
    }
    remove_quietly(sidecar_of(target));
    qCInfo(updater_log, "installer downloaded to %s (%lld bytes, hash OK)", target.c_str(),
           static_cast<long long>(actual));
    return target;
}

}  // namespace zephra::update
