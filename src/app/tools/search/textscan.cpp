#include "app/tools/search/textscan.h"

#include "app/net/net_transport.h"
#include "app/tools/files/file_common.h"
#include "app/platform/os_facts.h"
#include "app/platform/subprocess.h"
#include "app/utils/private_files.h"
#include "app/utils/ascii.h"
#include "app/utils/text.h"

#include <zephra/build_config.h>

#include <QLoggingCategory>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace zephra::tools {

namespace {

// Only warnings are shown unless someone enables the lower levels.
Q_LOGGING_CATEGORY(rg_log, "zephra.tools.rg", QtWarningMsg)

constexpr const char kUserAgent[] = "zephra-rg-fetch/1.0";
constexpr double kNetworkWaitSeconds = 60;  // connecting, and each wait for data
constexpr std::size_t kChunkBytes = 65536;

// A download that failed is not tried again by this process; one download
// at a time (a call that waited finds the copy the other one made).
struct DownloadState {
    std::mutex mutex;
    bool failed = false;
};

DownloadState& download_state() {
    static DownloadState s;
    return s;
}

std::atomic<long long> g_time_limit_ms{30'000};

std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buf(16384);
    passwd pw {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    throw std::runtime_error("cannot determine the home directory");
}

// Nobody but this user (or root) may change what `st` describes.
bool closed_to_others(const struct stat& st, bool root_may_own) {
    const bool owner_ok = st.st_uid == ::geteuid() || (root_may_own && st.st_uid == 0);
    return owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Why the copy's folder cannot be trusted: the copy is run as the user, so
// nobody else may be able to put a program of its own at its name. A link
// the user made is followed; a missing folder is fine (it is made 0700).
std::optional<std::string> copy_folder_problem(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::string(std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != ::geteuid()) return std::string("it is a link another user made");
        if (::stat(folder.c_str(), &st) != 0) return std::string(std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
    if (!closed_to_others(st, false)) return std::string("another user owns it or may write it");
    return std::nullopt;
}

// The copy is there as a regular file (a link the user made to one counts)
// that nobody else may change.
bool trusted_copy(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != ::geteuid() || ::stat(p.c_str(), &st) != 0) return false;
    }
    return S_ISREG(st.st_mode) && closed_to_others(st, true);
}

// The copy's folder, 0700 whatever the umask (in dev mode it is not the
// data root, whose folders are made so anyway).
void make_copy_folder(const std::filesystem::path& folder) {
    if (folder.has_parent_path()) utils::create_folders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(os_error_text(errno, folder.string()));
}

std::string hex(const unsigned char* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

std::string file_sha256(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(os_error_text(errno, path));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ::close(fd);
        throw std::runtime_error("cannot compute SHA-256");
    }
    std::vector<char> buf(kChunkBytes);
    for (;;) {
        ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int err = errno;
            EVP_MD_CTX_free(ctx);
            ::close(fd);
            throw std::runtime_error(os_error_text(err, path));
        }
        if (got == 0) break;
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return hex(md, len);
}

// Writes all of `data` to `fd`; the errno of a failure, else 0.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return 0;
}

// The declared length of a reply, when it is a plain decimal number.
std::optional<std::uint64_t> content_length_of(const HttpReply& head) {
    const std::string value = utils::trim(head.header("content-length"));
    if (value.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// The GET request, body written to `fd`. Throws on failure.
void fetch_into(const std::string& url, int fd, const std::string& temp_path) {
    net::TransportRequest req;
    req.method = "GET";
    req.url = url;
    req.user_agent = kUserAgent;
    req.max_redirects = 30;
    req.trust_env = true;
    // Connecting, and each wait for data.
    req.timeout = Timeout(kNetworkWaitSeconds, kNetworkWaitSeconds, kNetworkWaitSeconds, 0);

    std::optional<std::uint64_t> content_length;
    std::uint64_t written = 0;
    auto size_mismatch = [&] {
        return std::runtime_error("download size mismatch: expected " + std::to_string(*content_length) +
                                  ", got " + std::to_string(written));
    };
    try {
        net::perform_stream(
            req,
            [&](const HttpReply& head) {
                if (head.status >= 400)
                    throw std::runtime_error("The requested URL returned error: " + std::to_string(head.status));
                content_length = content_length_of(head);
            },
            [&](std::string_view piece) {
                if (const int err = write_all(fd, piece)) throw std::runtime_error(os_error_text(err, temp_path));
                written += piece.size();
            },
            {});
    } catch (const TransportError& e) {
        if (e.kind() == TransportError::Kind::RemoteProtocolError && content_length) throw size_mismatch();
        throw std::runtime_error(e.what());
    }
    if (content_length && *content_length != written) throw size_mismatch();
}

}  // namespace

std::string default_rg_base_url() {
    return std::string("https://") + build::kRgDownloadHost + "/tools/ripgrep/latest";
}

std::optional<std::string> download_asset_name(const std::string& system, const std::string& machine) {
    const std::string m = utils::ascii_lower(machine);
    if (system == "Windows") return "rg-win.exe";
    if (system == "Linux") {
        if (m == "x86_64" || m == "amd64") return "rg-linux-x64";
        if (m == "aarch64" || m == "arm64") return "rg-linux-arm64";
    } else if (system == "Darwin") {
        if (m == "x86_64" || m == "amd64") return "rg-mac-intel";
        if (m == "arm64" || m == "aarch64") return "rg-mac-arm";
    }
    return std::nullopt;
}

std::optional<std::string> download_asset_name() {
    utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return download_asset_name(u.sysname, u.machine);
}

std::optional<std::string> expected_rg_digest(const std::string& asset) {
    const char* digest = nullptr;
    if (asset == "rg-win.exe") digest = build::kRgSha256Win;
    else if (asset == "rg-linux-x64") digest = build::kRgSha256LinuxX64;
    else if (asset == "rg-linux-arm64") digest = build::kRgSha256LinuxArm64;
    else if (asset == "rg-mac-intel") digest = build::kRgSha256MacIntel;
    else if (asset == "rg-mac-arm") digest = build::kRgSha256MacArm;
    if (!digest || !*digest) return std::nullopt;
    return std::string(digest);
}

std::filesystem::path local_rg_path() {
    return std::filesystem::path(home_directory()) / ".zephra" / (platform::kIsWindows ? "rg.exe" : "rg");
}

void make_executable(const std::filesystem::path& p) {
    if constexpr (platform::kIsWindows) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    // Its folder (0700) is what keeps others out.
    fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add,
                    ec);
    if (ec) qCWarning(rg_log, "could not chmod +x on %s: %s", p.c_str(), ec.message().c_str());
}

void download_rg(const std::string& url, const std::filesystem::path& dest,
                 const std::optional<std::string>& expected_digest) {
    const std::filesystem::path folder = dest.parent_path();
    make_copy_folder(folder);

    std::string temp = (folder / ".rg-XXXXXX.part").string();
    int fd = ::mkstemps(temp.data(), 5);  // exclusive, mode 0600
    if (fd < 0) throw std::runtime_error(os_error_text(errno, temp));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // never inherited by a child started meanwhile

    try {
        fetch_into(url, fd, temp);
        if (::fsync(fd) != 0) throw std::runtime_error(os_error_text(errno, temp));
        int closing = fd;
        fd = -1;
        if (::close(closing) != 0) throw std::runtime_error(os_error_text(errno, temp));

        // Nothing is published (or made executable) before this check.
        const std::string asset = url.substr(url.rfind('/') + 1);
        const std::string got = file_sha256(temp);
        if (!expected_digest)
            throw std::runtime_error("no expected SHA-256 digest for " + asset + " (got " + got + ")");
        if (utils::ascii_lower(*expected_digest) != got)
            throw std::runtime_error("SHA-256 mismatch for " + asset + ": expected " + utils::ascii_lower(*expected_digest) +
                                     ", got " + got);
        if (::rename(temp.c_str(), dest.c_str()) != 0) throw std::runtime_error(os_error_text(errno, dest.string()));
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
}

std::optional<std::string> find_rg_binary() {
    const std::filesystem::path local = local_rg_path();
    if (const auto problem = copy_folder_problem(local.parent_path())) {
        // Neither run nor downloaded there: as with no copy and no download.
        qCWarning(rg_log, "not using the ripgrep copy in %s (%s); falling back to PATH",
                  local.parent_path().c_str(), problem->c_str());
        if (auto found = utils::find_on_path("rg")) return found->string();
        return std::nullopt;
    }
    if (trusted_copy(local)) {
        make_executable(local);
        return local.string();
    }

    if (const auto asset = download_asset_name()) {
        auto& state = download_state();
        std::lock_guard lock(state.mutex);
        if (trusted_copy(local)) {  // made by a call we waited for
            make_executable(local);
            return local.string();
        }
        if (!state.failed) {
            const char* env = std::getenv("ZEPHRA_RG_BASE_URL");
            std::string base = env ? std::string(env) : default_rg_base_url();
            while (!base.empty() && base.back() == '/') base.pop_back();
            const std::string url = base + "/" + *asset;
            qCInfo(rg_log, "ripgrep not found locally \u2014 downloading from %s", url.c_str());
            try {
                download_rg(url, local, expected_rg_digest(*asset));
                make_executable(local);
                if (trusted_copy(local)) return local.string();
            } catch (const std::exception& e) {
                qCWarning(rg_log, "ripgrep auto-download failed (%s); falling back to PATH", e.what());
                state.failed = true;
            }
        }
    }

    if (auto found = utils::find_on_path("rg")) return found->string();
    return std::nullopt;
}

std::string rg_not_installed_message() {
    return std::string("Error: ripgrep (rg) is not installed. Please install it first: ") + RG_PROJECT_URL;
}

std::chrono::milliseconds rg_time_limit() { return std::chrono::milliseconds(g_time_limit_ms.load()); }

std::string rg_partial_warning(const std::string& stderr_text, int exit_code) {
    std::vector<std::string> lines;
    const std::string all = utils::trim(stderr_text);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string line = utils::trim(std::string_view(all).substr(start, end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    std::string detail = lines.empty() ? "ripgrep exit code " + std::to_string(exit_code) : lines.front();
    if (lines.size() > 1) detail += " (and " + std::to_string(lines.size() - 1) + " more)";
    return "Warning: ripgrep reported errors, results may be incomplete: " + detail;
}

std::string rg_signal_text(int signal) {
    const char* name = ::strsignal(signal);
    std::string text = "ripgrep was terminated by signal " + std::to_string(signal);
    if (name && *name) text += std::string(" (") + name + ")";
    return text;
}

void reset_rg_download_state_for_tests() {
    auto& state = download_state();
    std::lock_guard lock(state.mutex);
    state.failed = false;
}

void set_rg_time_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
    g_time_limit_ms = limit ? limit->count() : 30'000;
}

}  // namespace zephra::tools
