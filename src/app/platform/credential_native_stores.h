#pragma once

// The individual credential stores behind make_platform_credential_store,
// reachable on their own so each can be exercised on any system (the macOS
// and Windows ones run over the stand-ins of mac_api and win_api there).

#include <filesystem>
#include <memory>

#include "app/platform/credential_store.h"

namespace zephra::platform {

std::unique_ptr<CredentialStore> make_keychain_store();
std::unique_ptr<CredentialStore> make_windows_credential_store();
// `primary` may be null (no Secret Service): then only the file serves.
std::unique_ptr<CredentialStore> make_linux_credential_store(std::unique_ptr<CredentialStore> primary,
                                                             const std::filesystem::path& data_root);

}  // namespace zephra::platform
