#pragma once

// The few Credential Manager calls the Windows credential store uses, named
// in our own terms. On Windows they wrap the generic-credential calls of
// advapi32; on other systems an in-memory stand-in serves, so the store's
// logic builds and is tested everywhere.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Display monitors: calls `visit` with each monitor's rectangle (virtual
// screen coordinates) in the system's order, as long as it answers true.
// False when the enumeration failed.
struct RECT {
    std::int32_t left, top, right, bottom;
};
bool enum_display_monitors(const std::function<bool(const RECT&)>& visit);

// Synthetic input, laid out as the system's records (40 bytes per INPUT in a
// 64-bit process: the mouse member is the union's largest).
inline constexpr std::uint32_t INPUT_MOUSE = 0;
inline constexpr std::uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
struct MOUSEINPUT {
    std::int32_t dx;
    std::int32_t dy;
    std::uint32_t mouseData;
    std::uint32_t dwFlags;
    std::uint32_t time;
    std::uintptr_t dwExtraInfo;
};
struct INPUT {
    std::uint32_t type;
    union U {
        MOUSEINPUT mi;
    } u;
};
// The number of events inserted.
std::uint32_t send_input(std::uint32_t count, const INPUT* inputs, int size);

// Stand-in only: the monitors to report, and the inputs sent (with the size
// each call passed), forgetting them.
void standin_set_monitors(std::vector<RECT> monitors);
struct SentInput {
    INPUT input;
    int size;
};
std::vector<SentInput> standin_sent_inputs();

// Update hand-over: one string value under HKEY_CURRENT_USER (default
// registry view), and a process started detached that outlives us.
enum class RegRead { ok, missing, not_string };
RegRead reg_read_hkcu_string(const std::string& subkey, const std::string& value, std::string* out);
inline constexpr std::uint32_t DETACHED_PROCESS = 0x00000008;
inline constexpr std::uint32_t CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr std::uint32_t CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;
// Searches `program` on the path, inherits no handles, does not wait. False
// with `error` set when the process cannot be created.
bool create_detached_process(const std::string& program, const std::vector<std::string>& args,
                             std::uint32_t creation_flags, const std::string& working_dir, std::string* error);

// Stand-in only: registry values (nullopt removes one; `as_string` false
// stores a non-string value), the processes started, and a failure for the
// next start.
void standin_set_registry_value(const std::string& subkey, const std::string& value,
                                const std::optional<std::string>& data, bool as_string = true);
struct StartedProcess {
    std::string program;
    std::vector<std::string> args;
    std::uint32_t creation_flags;
    std::string working_dir;
};
std::vector<StartedProcess> standin_started_processes();
void standin_fail_next_start(const std::string& error);

}  // namespace zephra::platform::win_api
