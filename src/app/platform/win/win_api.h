#pragma once

// The few Credential Manager calls the Windows credential store uses, named
// in our own terms. On Windows they wrap the generic-credential calls of
// advapi32; on other systems an in-memory stand-in serves, so the store's
// logic builds and is tested everywhere.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zephra::platform::win_api {

inline constexpr std::uint32_t kErrorNotFound = 1168;
// Largest blob one generic credential holds.
inline constexpr std::size_t kMaxCredentialBlobSize = 5 * 512;

// Each returns true on success; last_error() then tells why not.
bool cred_write_generic(const std::string& target, const std::string& user, const std::string& blob);
bool cred_read_generic(const std::string& target, std::string* blob);
bool cred_delete_generic(const std::string& target);
std::uint32_t last_error();

// Stand-in only: forget every credential, and make the next call fail with `code`.
void standin_reset();
void standin_fail_next(std::uint32_t code);

}  // namespace zephra::platform::win_api
