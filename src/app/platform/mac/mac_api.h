#pragma once

// The few Keychain Services calls the macOS credential store uses, named in
// our own terms. On macOS they wrap the generic-password item calls of the
// Security framework (login keychain); on other systems an in-memory
// stand-in serves, so the store's logic builds and is tested everywhere.

#include <cstdint>
#include <string>

namespace zephra::platform::mac_api {

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDuplicateItem = -25299;

OSStatus keychain_add_generic_password(const std::string& service, const std::string& account,
                                       const std::string& data);
OSStatus keychain_update_generic_password(const std::string& service, const std::string& account,
                                          const std::string& data);
OSStatus keychain_find_generic_password(const std::string& service, const std::string& account, std::string* data);
OSStatus keychain_delete_generic_password(const std::string& service, const std::string& account);

// Stand-in only: forget every item, and make the next call answer `status`.
void standin_reset();
void standin_fail_next(OSStatus status);

}  // namespace zephra::platform::mac_api
