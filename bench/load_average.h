#pragma once

// The machine's load averages (1, 5 and 15 minutes) as /proc/loadavg gives
// them, so every benchmark states the load its figures were taken under.

#include <cstdio>
#include <fstream>
#include <string>

namespace zephra::bench {

inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline void print_load_average(const char* when) {
    std::printf("load average %s: %s\n", when, load_average().c_str());
    std::fflush(stdout);
}

}  // namespace zephra::bench
