#pragma once

// The individual credential stores behind make_platform_credential_store,
// reachable on their own so each can be exercised on any system (the macOS
// and Windows ones run over the stand-ins of mac_api and win_api there).

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/platform/credential_store.h"

namespace zephra::platform {

std::unique_ptr<CredentialStore> make_keychain_store();
std::unique_ptr<CredentialStore> make_windows_credential_store();
// `primary` may be null (no Secret Service): then only the file serves.
std::unique_ptr<CredentialStore> make_linux_credential_store(std::unique_ptr<CredentialStore> primary,
                                                             const std::filesystem::path& data_root);

// Every Secret Service call is bounded (a minute by default: long enough
// for a person to answer an unlock prompt); a call past the limit is
// cancelled and fails with "the system keyring did not answer".
void set_secret_service_time_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace zephra::platform
