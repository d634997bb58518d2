#pragma once

// What the recording stand-ins share: each keeps its state in one struct
// behind one mutex (member `mutex`) and records calls as lines of the call's
// name and its arguments.

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace zephra::platform::standins {

// "name arg1 arg2 ...": one recorded call.
template <typename... A>
std::string call_line(const std::string& name, const A&... args) {
    std::ostringstream line;
    line << name;
    ((line << ' ' << args), ...);
    return line.str();
}

// A copy of one field, read under the state's lock.
template <typename State, typename T>
T read_locked(State& s, T State::*field) {
    std::lock_guard lock(s.mutex);
    return s.*field;
}

// One field handed over and left empty, under the state's lock.
template <typename State, typename T>
T take_locked(State& s, T State::*field) {
    std::lock_guard lock(s.mutex);
    return std::exchange(s.*field, T{});
}

}  // namespace zephra::platform::standins

namespace zephra::platform::win_api::standin_detail {

// What win_api::last_error() answers next on this thread.
void set_last_error(std::uint32_t code);

}  // namespace zephra::platform::win_api::standin_detail
