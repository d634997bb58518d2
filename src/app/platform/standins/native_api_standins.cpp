// In-memory stand-ins of the keychain and credential-manager calls for
// systems that have neither, so the stores built on them run in tests.

#include <map>
#include <mutex>
#include <utility>

#include "app/platform/mac/mac_api.h"
#include "app/platform/win/win_api.h"

#if !defined(__APPLE__)
namespace zephra::platform::mac_api {

namespace {
std::mutex g_mutex;
std::map<std::pair<std::string, std::string>, std::string> g_items;
OSStatus g_fail = errSecSuccess;

bool take_failure(OSStatus* out) {
    if (g_fail == errSecSuccess) return false;
    *out = g_fail;
    g_fail = errSecSuccess;
    return true;
}
}  // namespace

OSStatus keychain_add_generic_password(const std::string& service, const std::string& account,
                                       const std::string& data) {
    std::lock_guard lock(g_mutex);
    if (OSStatus s; take_failure(&s)) return s;
    if (!g_items.emplace(std::make_pair(service, account), data).second) return errSecDuplicateItem;
    return errSecSuccess;
}

OSStatus keychain_update_generic_password(const std::string& service, const std::string& account,
                                          const std::string& data) {
    std::lock_guard lock(g_mutex);
    if (OSStatus s; take_failure(&s)) return s;
    auto it = g_items.find({service, account});
    if (it == g_items.end()) return errSecItemNotFound;
    it->second = data;
    return errSecSuccess;
}

OSStatus keychain_find_generic_password(const std::string& service, const std::string& account, std::string* data) {
    std::lock_guard lock(g_mutex);
    if (OSStatus s; take_failure(&s)) return s;
    auto it = g_items.find({service, account});
    if (it == g_items.end()) return errSecItemNotFound;
    *data = it->second;
    return errSecSuccess;
}

OSStatus keychain_delete_generic_password(const std::string& service, const std::string& account) {
    std::lock_guard lock(g_mutex);
    if (OSStatus s; take_failure(&s)) return s;
    return g_items.erase({service, account}) ? errSecSuccess : errSecItemNotFound;
}

void standin_reset() {
    std::lock_guard lock(g_mutex);
    g_items.clear();
    g_fail = errSecSuccess;
}

void standin_fail_next(OSStatus status) {
    std::lock_guard lock(g_mutex);
    g_fail = status;
}

}  // namespace zephra::platform::mac_api
#endif

#if !defined(_WIN32)
namespace zephra::platform::win_api {

namespace {
std::mutex g_mutex;
std::map<std::string, std::string> g_creds;
std::uint32_t g_fail = 0;
thread_local std::uint32_t t_last_error = 0;

bool fail_now() {
    if (g_fail == 0) return false;
    t_last_error = g_fail;
    g_fail = 0;
    return true;
}
}  // namespace

bool cred_write_generic(const std::string& target, const std::string& /*user*/, const std::string& blob) {
    std::lock_guard lock(g_mutex);
    if (fail_now()) return false;
    if (blob.size() > kMaxCredentialBlobSize) {
        t_last_error = 87;  // invalid parameter, as the real call answers
        return false;
    }
    g_creds[target] = blob;
    return true;
}

bool cred_read_generic(const std::string& target, std::string* blob) {
    std::lock_guard lock(g_mutex);
    if (fail_now()) return false;
    auto it = g_creds.find(target);
    if (it == g_creds.end()) {
        t_last_error = kErrorNotFound;
        return false;
    }
    *blob = it->second;
    return true;
}

bool cred_delete_generic(const std::string& target) {
    std::lock_guard lock(g_mutex);
    if (fail_now()) return false;
    if (!g_creds.erase(target)) {
        t_last_error = kErrorNotFound;
        return false;
    }
    return true;
}

std::uint32_t last_error() { return t_last_error; }

namespace standin_detail {
void set_last_error(std::uint32_t code) { t_last_error = code; }
}  // namespace standin_detail

void standin_reset() {
    std::lock_guard lock(g_mutex);
    g_creds.clear();
    g_fail = 0;
}

void standin_fail_next(std::uint32_t code) {
    std::lock_guard lock(g_mutex);
    g_fail = code;
}

}  // namespace zephra::platform::win_api
#endif
