// Credential store over the freedesktop Secret Service (GNOME Keyring,
// KWallet's bridge, KeePassXC), reached through libsecret.

#include "app/platform/credential_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/diag/console.h"
#include "app/platform/credential_native_stores.h"

#if defined(ZEPHRA_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

namespace zephra::platform {

#if defined(ZEPHRA_HAVE_LIBSECRET)

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.zephra.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::string take_error(GError* err) {
    std::string msg = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return msg;
}

std::atomic<long long> g_time_limit_ms{60'000};

// Without a session bus, libsecret (through GIO) would try to launch one,
// which on a headless machine only wastes time: ask only when a bus is
// announced.
bool session_bus_announced() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(rt) / "bus", ec);
    }
    return false;
}

// One asynchronous libsecret call run on a main context of its own and
// bounded in time: a keyring that never answers (a password prompt nobody
// sees, a stuck daemon) costs the caller the time limit, not its thread.
class BoundedCall final {
public:
    BoundedCall() : ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
        g_main_context_push_thread_default(ctx_);
    }
    ~BoundedCall() {
        g_main_context_pop_thread_default(ctx_);
        if (result_) g_object_unref(result_);
        g_object_unref(cancel_);
        g_main_context_unref(ctx_);
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return cancel_; }
    static void on_done(GObject*, GAsyncResult* result, gpointer self) {
        static_cast<BoundedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
    }

    // The finished call's result. Throws CredentialStoreError when the
    // keyring did not answer within the limit (the call is cancelled).
    GAsyncResult* wait(const char* what) {
        const auto limit = std::chrono::milliseconds(g_time_limit_ms.load());
        if (!run_until_done(limit)) {
            g_cancellable_cancel(cancel_);
            // A cancelled call reports back at once. Should it not, its answer
            // is dispatched only on this context, which nobody runs after
            // this call, so a late answer is dropped unseen.
            run_until_done(std::chrono::seconds(2));
            throw CredentialStoreError(std::string(what) + ": the system keyring did not answer");
        }
        return result_;
    }

private:
    bool run_until_done(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!result_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            GSource* tick = g_timeout_source_new(static_cast<guint>(std::min<long long>(left.count(), 100)));
            g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick, ctx_);
            g_main_context_iteration(ctx_, TRUE);
            g_source_destroy(tick);
            g_source_unref(tick);
        }
        return true;
    }
    GMainContext* ctx_;
    GCancellable* cancel_;
    GAsyncResult* result_ = nullptr;
};

class SecretServiceStore final : public CredentialStore {
public:
    std::string kind() const override { return "secret-service"; }

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        gchar* pw = nullptr;
        GError* err = nullptr;
        {
            BoundedCall call;
            secret_password_lookup(schema(), call.cancellable(), &BoundedCall::on_done, &call, "service",
                                   service.c_str(), "account", account.c_str(), nullptr);
            pw = secret_password_lookup_finish(call.wait("Secret Service lookup failed"), &err);
        }
        if (!pw) {
            // A locked keyring answers like a missing entry (or fails the
            // unlock): say so, or a saved sign-in just looks absent.
            if (err) forget_service();
            if (entry_is_locked(service, account)) {
                if (err) g_error_free(err);
                diag::console_line("[credentials] the system keyring is locked; a saved entry cannot be read "
                                   "until it is unlocked");
                return std::nullopt;
            }
            if (err) throw CredentialStoreError("Secret Service lookup failed: " + take_error(err));
            return std::nullopt;
        }
        if (err) g_error_free(err);
        std::string out(pw);
        secret_password_free(pw);
        return out;
    }

    void write(const std::string& service, const std::string& account, const std::string& secret) override {
        const std::string label = service + " (" + account + ")";
        GError* err = nullptr;
        gboolean ok = FALSE;
        {
            BoundedCall call;
            secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                  call.cancellable(), &BoundedCall::on_done, &call, "service", service.c_str(),
                                  "account", account.c_str(), nullptr);
            ok = secret_password_store_finish(call.wait("Secret Service store failed"), &err);
        }
        if (err || !ok) {
            forget_service();
            throw CredentialStoreError("Secret Service store failed: " + take_error(err));
        }
    }

    void remove(const std::string& service, const std::string& account) override {
        GError* err = nullptr;
        {
            BoundedCall call;
            secret_password_clear(schema(), call.cancellable(), &BoundedCall::on_done, &call, "service",
                                  service.c_str(), "account", account.c_str(), nullptr);
            secret_password_clear_finish(call.wait("Secret Service delete failed"), &err);
        }
        if (err) {
            forget_service();
            throw CredentialStoreError("Secret Service delete failed: " + take_error(err));
        }
    }

private:
    // After a failure the next call connects afresh: the keyring may have
    // restarted, and the old connection's session is gone with it.
    static void forget_service() { secret_service_disconnect(); }

    // Whether the keyring holds the entry but keeps it locked (a lookup then
    // answers nothing, like for a missing entry).
    static bool entry_is_locked(const std::string& service, const std::string& account) {
        GList* found = nullptr;
        GError* err = nullptr;
        try {
            BoundedCall call;
            secret_password_search(schema(), SECRET_SEARCH_ALL, call.cancellable(), &BoundedCall::on_done, &call,
                                   "service", service.c_str(), "account", account.c_str(), nullptr);
            found = secret_password_search_finish(call.wait("Secret Service search failed"), &err);
        } catch (const CredentialStoreError&) {
            return false;
        }
        if (err) g_error_free(err);
        bool locked = false;
        for (GList* l = found; l; l = l->next)
            if (SECRET_IS_ITEM(l->data) && secret_item_get_locked(SECRET_ITEM(l->data))) locked = true;
        g_list_free_full(found, g_object_unref);
        return locked;
    }
};

}  // namespace

void set_secret_service_time_limit_for_tests(std::chrono::milliseconds limit) { g_time_limit_ms = limit.count(); }

std::unique_ptr<CredentialStore> make_secret_service_store() {
    if (!session_bus_announced()) return nullptr;
    auto store = std::make_unique<SecretServiceStore>();
    try {
        // A lookup of an entry that never exists: fails when no provider
        // answers on the bus, gives nothing when one does.
        store->read("zephra-probe", "probe");
    } catch (const CredentialStoreError&) {
        return nullptr;
    }
    return store;
}

#else

void set_secret_service_time_limit_for_tests(std::chrono::milliseconds) {}

std::unique_ptr<CredentialStore> make_secret_service_store() { return nullptr; }

#endif

}  // namespace zephra::platform
