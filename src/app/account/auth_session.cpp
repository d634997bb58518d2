// The saved session (session file plus credential-store entry), the
// in-memory access token, logout, and the module's neighbours.

#include "app/account/auth_internal.h"
#include "app/utils/private_files.h"
#include "app/utils/file_read.h"
#include "app/utils/json_object_builder.h"
#include "app/utils/json_parse.h"

#include "app/platform/link_launch.h"
#include "app/backend/cloud_calls.h"
#include "app/data/paths.h"
#include "app/platform/credential_store.h"
#include "app/utils/atomic_file.h"
#include "app/utils/text.h"
#include "app/diag/console.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <iostream>
#include <sstream>

Q_LOGGING_CATEGORY(lcAuth, "app.auth")

namespace zephra::auth {

namespace fs = std::filesystem;
using utils::trim;

namespace {

std::mutex g_token_mutex;
std::string g_token;

// How long a caller waits for a queued credential-store call.
std::atomic<long long> g_credential_wait_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(CREDENTIAL_WAIT_LIMIT).count()};

std::mutex g_store_mutex;
std::shared_ptr<platform::CredentialStore> g_store;          // platform store, made on first use
fs::path g_store_root;                                       // data root it was made for
std::shared_ptr<platform::CredentialStore> g_store_override;  // tests

// The store as a shared object, so a queued call keeps it alive.
std::shared_ptr<platform::CredentialStore> store_handle() {
    std::lock_guard lock(g_store_mutex);
    if (g_store_override) return g_store_override;
    if (!g_store || g_store_root != paths::ROOT()) {
        g_store_root = paths::ROOT();
        g_store = platform::make_platform_credential_store(g_store_root);
    }
    return g_store;
}

// Credential-store calls run one after another on a thread of their own, in
// the order they were queued. A keyring can take long to answer (a password
// prompt nobody sees; each call has its time limit): queuing is all that
// happens under the session lock, so logout and token readers never wait on
// it, and the order of a sign-in's write and a logout's removal holds.
class KeyringLane final {
public:
    ~KeyringLane() {
        {
            std::lock_guard lock(m_);
            closing_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();  // what was queued still runs
    }

    std::future<void> post(std::function<void()> job) {
        std::packaged_task<void()> task(std::move(job));
        std::future<void> done = task.get_future();
        {
            std::lock_guard lock(m_);
            jobs_.push_back(std::move(task));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        cv_.notify_one();
        return done;
    }

private:
    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            std::packaged_task<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();  // an exception is kept in the job's future
            lock.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> jobs_;
    bool closing_ = false;
    std::thread thread_;
};

KeyringLane& keyring_lane() {
    static KeyringLane lane;
    return lane;
}

BackendUser default_backend_user() {
    const backend::UserInfo u = backend::get_user();
    return {u.id, u.username, u.email};
}

AuthHooks default_hooks() {
    AuthHooks h;
    h.backend_user = default_backend_user;
    // The MCP server module wires its life cycle in here once it exists.
    h.start_mcp_server = [] {};
    h.stop_mcp_server = [] {};
    h.open_browser = [](const std::string& url) { return link_launch(url); };
    h.now = [] {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    };
    return h;
}

// The session file as an object; nothing when missing, unreadable, not JSON
// or not an object.
std::optional<Json> read_session_file() {
    const utils::FileRead read = utils::read_whole_file(paths::SESSION_FILE());
    if (!read.ok()) return std::nullopt;
    try {
        Json v = utils::parse_json_limited(read.bytes);
        if (!v.is_object()) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The stored tokens: {"access_token", "refresh_token"?}; empty when none.
Json read_stored_tokens() {
    try {
        auto secret = detail::credential_store().read(kCredentialService, _credential_account());
        if (!secret) return Json::object();
        Json v = utils::parse_json_limited(*secret);
        return v.is_object() ? v : Json::object();
    } catch (const std::exception& e) {
        qCWarning(lcAuth, "[auth] could not read the saved tokens: %s", e.what());
        return Json::object();
    }
}

// Queues the write of the tokens; the future tells when it is done (or why
// it failed). Queuing never waits on the store.
std::future<void> queue_token_write(const std::string& access_token, const std::string& refresh_token) {
    Json v = Json::object();
    v["access_token"] = access_token;
    if (!refresh_token.empty()) v["refresh_token"] = refresh_token;
    return keyring_lane().post([store = store_handle(), account = _credential_account(), secret = utils::dump_text(v)] {
        store->write(kCredentialService, account, secret);
    });
}

// The file members of a session: everything but the tokens, in order.
Json file_members(const Json& session) {
    utils::JsonObjectBuilder f;
    for (const auto& [k, v] : session.items())
        if (k != "access_token" && k != "refresh_token") f.set(k, v);
    return f.take();
}

void write_session_file(const Json& members) {
    const auto r = utils::replace_file(paths::SESSION_FILE(), utils::dump_indented(members, 2));
    if (!r) throw std::runtime_error(r.error);
}

// Counts sign-ins and logouts (under the session lock): a session file is
// written only when no other one began or ended while its tokens were
// being stored.
std::uint64_t g_session_generation = 0;

// The session of this run when the credential store could not keep its
// tokens (under the session lock): used instead of the saved one until a
// save succeeds or the user logs out. Whether the user was told is kept, so
// a refresh that fails to save again does not tell again.
std::optional<Json> g_run_only_session;
bool g_not_remembered_told = false;


// A file of an earlier version with tokens in it: move them into the
// credential store, then rewrite the file without them. The file keeps its
// tokens when the store cannot take them, and when it changed meanwhile.
void migrate_legacy_tokens() {
    std::optional<Json> file;
    std::future<void> stored;
    {
        std::lock_guard lock(detail::session_mutex());
        file = read_session_file();
        if (!file || !(file->contains("access_token") || file->contains("refresh_token"))) return;
        stored = queue_token_write(trim(detail::json_text(file->value("access_token", Json("")))),
                                   trim(detail::json_text(file->value("refresh_token", Json("")))));
    }
    try {
        if (stored.wait_for(std::chrono::milliseconds(g_credential_wait_ms.load())) != std::future_status::ready)
            throw std::runtime_error("the credential store did not answer");
        stored.get();
    } catch (const std::exception& e) {
        qCWarning(lcAuth, "[auth] could not move the session's tokens into the credential store: %s", e.what());
        return;
    }
    std::lock_guard lock(detail::session_mutex());
    if (read_session_file() != file) return;  // signed in or out meanwhile
    try {
        write_session_file(file_members(*file));
        qCInfo(lcAuth, "[auth] moved the session's tokens into the credential store");
    } catch (const std::exception& e) {
        qCWarning(lcAuth, "[auth] could not move the session's tokens into the credential store: %s", e.what());
    }
}

}  // namespace

namespace detail {

std::mutex& session_mutex() {
    static std::mutex m;
    return m;
}

void set_memory_token(const std::string& token) {
    std::string t = trim(token);
    std::lock_guard lock(g_token_mutex);
    g_token = std::move(t);
}

platform::CredentialStore& credential_store() { return *store_handle(); }

}  // namespace detail

std::string _credential_account() { return "session:" + paths::ROOT().string(); }

std::string get_access_token() {
    std::lock_guard lock(g_token_mutex);
    return g_token;
}

bool is_logged_in() { return paths::current_username().has_value(); }

Json _read_session() {
    {
        std::lock_guard lock(detail::session_mutex());
        if (g_run_only_session) return *g_run_only_session;
    }
    auto file = read_session_file();
    if (!file) return Json::object();
    const bool legacy = file->contains("access_token") || file->contains("refresh_token");
    Json tokens = Json::object();
    if (legacy) {
        tokens["access_token"] = file->value("access_token", Json(""));
        if (file->contains("refresh_token")) tokens["refresh_token"] = (*file)["refresh_token"];
        migrate_legacy_tokens();
    } else {
        tokens = read_stored_tokens();
    }
    // A session file another program wrote may hold any number of members:
    // a builder adds each at a constant cost (`s[k] = v` scans the object).
    utils::JsonObjectBuilder s;
    for (const char* k : {"username", "user_id"})
        if (file->contains(k)) s.set(k, (*file)[k]);
    for (const char* k : {"access_token", "refresh_token"})
        if (tokens.contains(k)) s.set(k, tokens[k]);
    for (const auto& [k, v] : file->items())
        if (k != "username" && k != "user_id" && k != "access_token" && k != "refresh_token") s.set(k, v);
    return s.take();
}

void _activate_and_save(const std::string& username, const std::string& user_id, const std::string& access_token,
                        const std::string& refresh_token, std::optional<long long> expires_at) {
    // Tokens into the credential store first, then the file without them;
    // the session lock is held only around the quick steps, never while the
    // store works.
    Json session = Json::object();
    std::uint64_t generation = 0;
    std::future<void> stored;
    {
        std::lock_guard lock(detail::session_mutex());
        const std::string tok = trim(access_token);
        const std::string rtok = trim(refresh_token);
        detail::set_memory_token(tok);
        paths::set_current_user(username, user_id);
        session["username"] = username;
        session["user_id"] = user_id;
        session["access_token"] = tok;
        if (!rtok.empty()) session["refresh_token"] = rtok;
        if (expires_at) session["expires_at"] = *expires_at;
        generation = ++g_session_generation;
        std::error_code ec;
        utils::create_folders(paths::ROOT(), ec);
        if (ec)
            diag::console_line_of("[auth] could not write session file: cannot create ", paths::ROOT().string(), ": ",
                                  ec.message());
        else
            stored = queue_token_write(tok, rtok);
    }
    bool tokens_saved = false;
    bool store_failed = false;
    if (stored.valid()) {
        // A locked keyring with a password prompt nobody answers (or one that
        // is stuck) would hold the sign-in for as long as it likes: wait a
        // bounded time, then go on with the tokens kept for this run only.
        const auto limit = std::chrono::milliseconds(g_credential_wait_ms.load());
        if (stored.wait_for(limit) != std::future_status::ready) {
            store_failed = true;
            diag::console_line_of("[auth] could not write session file: the credential store did not answer within ",
                                  limit.count() / 1000.0, " s");
        } else {
            try {
                stored.get();
                tokens_saved = true;
            } catch (const std::exception& e) {
                store_failed = true;
                diag::console_line_of("[auth] could not write session file: ", e.what());
            }
        }
    }
    bool tell = false;
    {
        std::lock_guard lock(detail::session_mutex());
        if (generation == g_session_generation) {
            if (tokens_saved) {
                try {
                    write_session_file(file_members(session));
                    g_run_only_session.reset();
                    g_not_remembered_told = false;
                } catch (const std::exception& e) {
                    diag::console_line_of("[auth] could not write session file: ", e.what());
                }
            } else if (store_failed) {
                // This run goes on signed in; the next start will not know
                // this sign-in, and the user is told so once.
                g_run_only_session = session;
                tell = !g_not_remembered_told;
                g_not_remembered_told = true;
            }
        }
    }
    if (tell && auth_hooks().session_not_remembered) auth_hooks().session_not_remembered();
    auth_hooks().start_mcp_server();
}

void _patch_session_identity(const std::string& username, const std::string& user_id) {
    std::lock_guard lock(detail::session_mutex());
    auto file = read_session_file();
    if (!file) return;
    // Tokens stay where they are (credential store, or a file of an earlier
    // version that _read_session has not migrated yet): only the identity
    // members of the file change.
    (*file)["username"] = username;
    (*file)["user_id"] = user_id;
    try {
        write_session_file(*file);
    } catch (const std::exception& e) {
        qCWarning(lcAuth, "[auth] could not patch session identity: %s", e.what());
    }
}

void logout() {
    {
        std::lock_guard lock(detail::session_mutex());
        ++g_session_generation;
        g_run_only_session.reset();
        g_not_remembered_told = false;
        std::error_code ec;
        fs::remove(paths::SESSION_FILE(), ec);
        if (ec) qCWarning(lcAuth, "[auth] could not delete the session file: %s", ec.message().c_str());
        // Queued, not waited for: a keyring that does not answer never holds
        // the logout (or the window calling it) back.
        keyring_lane().post([store = store_handle(), account = _credential_account()] {
            try {
                store->remove(kCredentialService, account);
            } catch (const std::exception& e) {
                qCWarning(lcAuth, "[auth] could not delete the saved tokens: %s", e.what());
            }
        });
        detail::set_memory_token("");
        paths::clear_current_user();
    }
    auth_hooks().stop_mcp_server();
}

AuthHooks& auth_hooks() {
    static AuthHooks hooks = default_hooks();
    return hooks;
}

void reset_auth_hooks() { auth_hooks() = default_hooks(); }

void set_credential_store_for_tests(std::shared_ptr<platform::CredentialStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store_override = std::move(store);
}

void set_credential_wait_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
    g_credential_wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               limit ? *limit : std::chrono::milliseconds(CREDENTIAL_WAIT_LIMIT))
                               .count();
}

void flush_credential_calls_for_tests() {
    keyring_lane().post([] {}).wait();
}

void reset_for_tests() {
    flush_credential_calls_for_tests();
    detail::set_memory_token("");
    {
        std::lock_guard lock(detail::session_mutex());
        g_run_only_session.reset();
        g_not_remembered_told = false;
    }
    {
        std::lock_guard lock(g_store_mutex);
        g_store.reset();
        g_store_root.clear();
    }
    detail::reset_provider_state();
    detail::reset_browser_state();
    detail::reset_refresh_state();
}

}  // namespace zephra::auth
