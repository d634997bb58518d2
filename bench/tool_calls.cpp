// Cost of one tool call through ToolRegistry::execute_iter, and the threads
// left behind by calls that time out.
//
// - An instant tool (answers at once, no events), beside a plain thread
//   start-and-join (the least any call on a thread of its own costs).
// - 100 calls of a tool that never answers before its deadline: the process's
//   thread count before, right after the 100 time-outs (the abandoned tools
//   still run) and once those tools have ended.
#include "app/tools/base.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using zephra::tools::Json;
using zephra::tools::SharedToolState;
using zephra::tools::ToolBase;
using zephra::tools::ToolRegistry;
using zephra::tools::ToolResult;
using namespace std::chrono_literals;

namespace {

class InstantTool final : public ToolBase {
public:
    std::string name() const override { return "instant"; }
    Json input_schema() const override { return Json{{"type", "object"}}; }
    ToolResult execute(const Json&, SharedToolState*) override { return "ok"; }
};

// Blocks until the gate opens; its deadline is far shorter.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};

class StuckTool final : public ToolBase {
public:
    explicit StuckTool(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::string name() const override { return "stuck"; }
    std::optional<double> timeout() const override { return 0.05; }
    Json input_schema() const override { return Json{{"type", "object"}}; }
    ToolResult execute(const Json&, SharedToolState*) override {
        std::unique_lock lock(gate_->mutex);
        gate_->cv.wait(lock, [&] { return gate_->open; });
        return "late";
    }

private:
    std::shared_ptr<Gate> gate_;
};

void set_up_registry() {
    static std::once_flag once;
    std::call_once(once, [] {
        // No tool modules: only the tools of this program.
        ToolRegistry::reset_for_tests(std::vector<std::string>{});
        ToolRegistry::register_tool(std::make_shared<InstantTool>());
    });
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

void BM_Reference_ThreadStartAndJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::string result;
        std::thread([&result] { result = "ok"; }).join();
        benchmark::DoNotOptimize(result.data());
    }
}

void BM_InstantTool_ExecuteIter(benchmark::State& state) {
    set_up_registry();
    const Json input = Json::object();
    int events = 0;
    for (auto _ : state) {
        ToolResult r = ToolRegistry::execute_iter("instant", input, nullptr, [&](const Json&) { ++events; });
        if (r != "ok") state.SkipWithError("unexpected result");
    }
    state.counters["events"] = events;
}

void BM_ThreadsAfter100TimeOuts(benchmark::State& state) {
    set_up_registry();
    for (auto _ : state) {
        auto gate = std::make_shared<Gate>();
        ToolRegistry::register_tool(std::make_shared<StuckTool>(gate));
        const int before = thread_count();

        // 10 callers, 10 calls each, all timing out.
        std::atomic<int> wrong{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < 10; ++c)
            callers.emplace_back([&] {
                for (int i = 0; i < 10; ++i)
                    if (ToolRegistry::execute("stuck", Json::object()) != "Error: stuck timed out after 0.05s")
                        ++wrong;
            });
        for (auto& t : callers) t.join();
        const int after_timeouts = thread_count();

        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->cv.notify_all();
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (thread_count() > before && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);

        state.counters["threads_before"] = before;
        state.counters["threads_after_100_timeouts"] = after_timeouts;
        state.counters["threads_once_tools_ended"] = thread_count();
        state.counters["wrong_texts"] = wrong.load();
    }
}

}  // namespace

BENCHMARK(BM_Reference_ThreadStartAndJoin)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InstantTool_ExecuteIter)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThreadsAfter100TimeOuts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
