#pragma once

// Timing shared by the benchmarks that set a program call beside its floor:
// each call's wall time and the process's CPU time, and the medians of a
// run's calls.

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace zephra::bench {

inline double seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and CPU time of one call, in milliseconds.
struct Sample {
    double wall = 0, cpu = 0;
};

template <class F>
Sample timed(F&& f) {
    const double w0 = seconds(CLOCK_MONOTONIC), c0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    f();
    return {(seconds(CLOCK_MONOTONIC) - w0) * 1e3, (seconds(CLOCK_PROCESS_CPUTIME_ID) - c0) * 1e3};
}

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

inline double median_of(const std::vector<Sample>& samples, double Sample::*member) {
    std::vector<double> v;
    v.reserve(samples.size());
    for (const auto& s : samples) v.push_back(s.*member);
    return median(v);
}

// The medians of the program's calls and of the floor's as counters
// "<program>_wall_ms", "<program>_cpu_ms", "floor_wall_ms", "floor_cpu_ms",
// their ratios "x_floor_wall" and "x_floor_cpu", and "calls".
inline void report_against_floor(benchmark::State& state, const char* program_name,
                                 const std::vector<Sample>& program, const std::vector<Sample>& floor) {
    const double pw = median_of(program, &Sample::wall), pc = median_of(program, &Sample::cpu);
    const double fw = median_of(floor, &Sample::wall), fc = median_of(floor, &Sample::cpu);
    const std::string name(program_name);
    state.counters[name + "_wall_ms"] = pw;
    state.counters[name + "_cpu_ms"] = pc;
    state.counters["floor_wall_ms"] = fw;
    state.counters["floor_cpu_ms"] = fc;
    state.counters["x_floor_wall"] = fw > 0 ? pw / fw : 0;
    state.counters["x_floor_cpu"] = fc > 0 ? pc / fc : 0;
    state.counters["calls"] = static_cast<double>(program.size());
}

}  // namespace zephra::bench
