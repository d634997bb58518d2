// Stand-ins of the TCP-table and process calls the socket-owner look-ups of
// Windows and macOS make: a scripted table of connections and processes,
// every call recorded.

#include <map>
#include <mutex>
#include <utility>

#include "app/platform/mac/mac_api.h"
#include "app/platform/standins/standin_state.h"
#include "app/platform/win/win_api.h"

#if !defined(_WIN32)
namespace zephra::platform::win_api {

namespace {

struct TcpOwnerState {
    std::mutex mutex;
    std::vector<TcpOwnerRow> rows;
    std::uint32_t fail_code = 0;
    std::vector<Tcp6OwnerRow> rows6;
    std::uint32_t fail_code6 = 0;
    std::map<std::uint32_t, std::optional<std::string>> users;
    std::uint32_t self = 1000;
    std::vector<std::string> calls;
};

TcpOwnerState& state() {
    static TcpOwnerState s;
    return s;
}

constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidParameter = 87;

}  // namespace

bool tcp_table_with_owners(std::vector<TcpOwnerRow>* rows) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.push_back("GetExtendedTcpTable");
    if (s.fail_code) {
        standin_detail::set_last_error(s.fail_code);
        return false;
    }
    *rows = s.rows;
    return true;
}

bool tcp6_table_with_owners(std::vector<Tcp6OwnerRow>* rows) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.push_back("GetExtendedTcpTable AF_INET6");
    if (s.fail_code6) {
        standin_detail::set_last_error(s.fail_code6);
        return false;
    }
    *rows = s.rows6;
    return true;
}

bool process_user_sid(std::uint32_t pid, std::string* sid) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.push_back(standins::call_line("process_user_sid", pid));
    const auto it = s.users.find(pid);
    if (it == s.users.end()) {
        standin_detail::set_last_error(kInvalidParameter);  // no such process
        return false;
    }
    if (!it->second) {
        standin_detail::set_last_error(kAccessDenied);
        return false;
    }
    *sid = *it->second;
    return true;
}

std::uint32_t current_process_id() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.self;
}

void standin_set_tcp_table(std::vector<TcpOwnerRow> rows, std::uint32_t fail_code) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.rows = std::move(rows);
    s.fail_code = fail_code;
}

void standin_set_tcp6_table(std::vector<Tcp6OwnerRow> rows, std::uint32_t fail_code) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.rows6 = std::move(rows);
    s.fail_code6 = fail_code;
}

void standin_set_process_user(std::uint32_t pid, std::optional<std::string> sid) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.users[pid] = std::move(sid);
}

void standin_set_current_process_id(std::uint32_t pid) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.self = pid;
}

std::vector<std::string> standin_tcp_owner_calls() { return standins::take_locked(state(), &TcpOwnerState::calls); }

void standin_tcp_owner_reset() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.rows.clear();
    s.fail_code = 0;
    s.rows6.clear();
    s.fail_code6 = 0;
    s.users.clear();
    s.self = 1000;
    s.calls.clear();
}

}  // namespace zephra::platform::win_api
#endif

#if !defined(__APPLE__)
namespace zephra::platform::mac_api {

namespace {

struct ProcState {
    std::mutex mutex;
    std::uint32_t my_uid = 501;
    std::vector<StandinProcess> processes;
    bool list_fails = false;
    std::vector<std::string> calls;
};

ProcState& proc_state() {
    static ProcState s;
    return s;
}

const StandinProcess* find_process(const ProcState& s, std::int32_t pid) {
    for (const auto& p : s.processes)
        if (p.pid == pid) return &p;
    return nullptr;
}

}  // namespace

bool proc_list_user_pids(std::uint32_t uid, std::vector<std::int32_t>* pids) {
    auto& s = proc_state();
    std::lock_guard lock(s.mutex);
    s.calls.push_back(standins::call_line("proc_listpids", uid));
    if (s.list_fails) return false;
    pids->clear();
    for (const auto& p : s.processes)
        if (p.uid == uid) pids->push_back(p.pid);
    return true;
}

bool proc_socket_descriptors(std::int32_t pid, std::vector<std::int32_t>* fds) {
    auto& s = proc_state();
    std::lock_guard lock(s.mutex);
    s.calls.push_back(standins::call_line("PROC_PIDLISTFDS", pid));
    const StandinProcess* p = find_process(s, pid);
    // Another user's process cannot be inspected unless we are root.
    if (!p || p->unreadable || (p->uid != s.my_uid && s.my_uid != 0)) return false;
    fds->clear();
    for (const auto& [fd, sock] : p->sockets) fds->push_back(fd);
    return true;
}

std::optional<ProcTcpSocket> proc_tcp_socket(std::int32_t pid, std::int32_t fd) {
    auto& s = proc_state();
    std::lock_guard lock(s.mutex);
    s.calls.push_back(standins::call_line("PROC_PIDFDSOCKETINFO", pid, fd));
    const StandinProcess* p = find_process(s, pid);
    if (!p) return std::nullopt;
    for (const auto& [f, sock] : p->sockets)
        if (f == fd) return sock;
    return std::nullopt;
}

std::uint32_t current_effective_uid() { return standins::read_locked(proc_state(), &ProcState::my_uid); }

void standin_set_processes(std::uint32_t my_uid, std::vector<StandinProcess> processes, bool list_fails) {
    auto& s = proc_state();
    std::lock_guard lock(s.mutex);
    s.my_uid = my_uid;
    s.processes = std::move(processes);
    s.list_fails = list_fails;
}

std::vector<std::string> standin_proc_calls() { return standins::take_locked(proc_state(), &ProcState::calls); }

void standin_proc_reset() {
    auto& s = proc_state();
    std::lock_guard lock(s.mutex);
    s.my_uid = 501;
    s.processes.clear();
    s.list_fails = false;
    s.calls.clear();
}

}  // namespace zephra::platform::mac_api
#endif
