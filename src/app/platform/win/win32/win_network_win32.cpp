// The TCP side of win_api.h over iphlpapi and advapi32: the IPv4 and IPv6
// TCP tables with each connection's owning process, and the user of a
// process's token.
// iphlpapi is looked up at run time (a system without it answers the
// failure ERROR_PROC_NOT_FOUND). Compiled for Windows only; elsewhere the
// stand-ins serve the layer.
//
// win_api.h names its constants like the system's macros, so it comes
// before <windows.h>; below that point the names are the system's macros
// (same values) and our records are written with their namespace.

#ifdef _WIN32

#include "app/platform/win/win32/win32_headers.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/platform/win/win32/win32_layer.h"
#include "app/platform/win/win32/win32_text.h"

namespace zephra::platform::win_api {

using win32::fail_with;
using win32::lookup;
using win32::narrow;

namespace {

// Closes a handle when it goes.
struct OwnedHandle {
    HANDLE h = nullptr;
    ~OwnedHandle() {
        if (h) CloseHandle(h);
    }
};

std::uint16_t port_of(DWORD table_port) { return ntohs(static_cast<u_short>(table_port & 0xffff)); }

std::array<std::uint8_t, 4> addr_of(DWORD table_addr) {
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &table_addr, 4);
    return out;
}

// The whole table of `family` with owning processes into `buf`: NO_ERROR or
// the failure.
DWORD read_owner_table(ULONG family, std::size_t least, std::vector<std::uint8_t>& buf) {
    using Fn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);
    static const Fn f = lookup<Fn>(L"iphlpapi.dll", "GetExtendedTcpTable");
    if (!f) return ERROR_PROC_NOT_FOUND;
    // The table can grow between the size query and the read: ask again.
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 8 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buf.resize(size ? size + 1024 : least);
        size = static_cast<DWORD>(buf.size());
        rc = f(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    return rc;
}

std::array<std::uint8_t, 16> addr6_of(const UCHAR (&table_addr)[16]) {
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), table_addr, 16);
    return out;
}

}  // namespace

bool tcp_table_with_owners(std::vector<TcpOwnerRow>* rows) {
    std::vector<std::uint8_t> buf;
    const DWORD rc = read_owner_table(AF_INET, sizeof(MIB_TCPTABLE_OWNER_PID), buf);
    if (rc != NO_ERROR) return fail_with(rc);
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    rows->clear();
    rows->reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& r = table->table[i];
        TcpOwnerRow row;
        row.state = r.dwState;
        row.local_addr = addr_of(r.dwLocalAddr);
        row.local_port = port_of(r.dwLocalPort);
        row.remote_addr = addr_of(r.dwRemoteAddr);
        row.remote_port = port_of(r.dwRemotePort);
        row.owning_pid = r.dwOwningPid;
        rows->push_back(row);
    }
    return true;
}

bool tcp6_table_with_owners(std::vector<Tcp6OwnerRow>* rows) {
    std::vector<std::uint8_t> buf;
    const DWORD rc = read_owner_table(AF_INET6, sizeof(MIB_TCP6TABLE_OWNER_PID), buf);
    if (rc != NO_ERROR) return fail_with(rc);
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    rows->clear();
    rows->reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& r = table->table[i];
        Tcp6OwnerRow row;
        row.state = r.dwState;
        row.local_addr = addr6_of(r.ucLocalAddr);
        row.local_port = port_of(r.dwLocalPort);
        row.remote_addr = addr6_of(r.ucRemoteAddr);
        row.remote_port = port_of(r.dwRemotePort);
        row.owning_pid = r.dwOwningPid;
        rows->push_back(row);
    }
    return true;
}

bool process_user_sid(std::uint32_t pid, std::string* sid) {
    OwnedHandle process;
    process.h = pid == GetCurrentProcessId() ? nullptr : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (pid != GetCurrentProcessId() && !process.h) return fail_with(GetLastError());
    OwnedHandle token;
    if (!OpenProcessToken(process.h ? process.h : GetCurrentProcess(), TOKEN_QUERY, &token.h)) {
        token.h = nullptr;
        return fail_with(GetLastError());
    }
    DWORD size = 0;
    GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
    if (size == 0) return fail_with(GetLastError());
    std::vector<std::uint8_t> info(size);
    if (!GetTokenInformation(token.h, TokenUser, info.data(), size, &size)) return fail_with(GetLastError());
    const auto* user = reinterpret_cast<const TOKEN_USER*>(info.data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) return fail_with(GetLastError());
    *sid = narrow(text, std::wcslen(text));
    LocalFree(text);
    return true;
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace zephra::platform::win_api

#endif  // _WIN32
