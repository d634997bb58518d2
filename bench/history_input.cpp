// Per-call cost of the model input and of the persisted snapshot for a long
// conversation: 5,000 items holding 30 inline screenshots, beside a plain
// copy of the same items as one JSON value (the cost of any per-item deep
// copy).
#include "app/agents/history_keeper.h"
#include "app/utils/json_text.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using zephra::Json;
using zephra::agents::HistoryKeeper;

namespace {

constexpr int kItems = 5000;
constexpr int kScreenshots = 30;
// About the size of one 1280x720 WebP screenshot as a data URI.
constexpr std::size_t kScreenshotChars = 120 * 1024;

std::shared_ptr<HistoryKeeper> long_history() {
    auto h = std::make_shared<HistoryKeeper>();
    const std::string image = "data:image/webp;base64," + std::string(kScreenshotChars, 'Q');
    const std::string output(400, 'o');
    int shots = 0;
    int items = 0;
    for (int round = 0; items < kItems; ++round) {
        if (round % 20 == 0) {
            h->add_user_message("please go on with step " + std::to_string(round));
            ++items;
            continue;
        }
        const std::string id = "call_" + std::to_string(round);
        h->add_response_output(Json::array(
            {Json{{"type", "message"}, {"role", "assistant"},
                  {"content", Json::array({Json{{"type", "output_text"}, {"text", "Working on it."}}})}},
             Json{{"type", "function_call"}, {"name", "shell_run"}, {"arguments", R"({"command": "ls -la"})"},
                  {"call_id", id}}}));
        const bool with_shot = shots < kScreenshots && round % (kItems / 3 / kScreenshots) == 0;
        if (with_shot) ++shots;
        h->add_function_call_output(id, output, with_shot ? std::vector<std::string>{image} : std::vector<std::string>{});
        items += 3;
    }
    return h;
}

HistoryKeeper& history() {
    static auto h = long_history();
    return *h;
}

void BM_PlainJsonCopy(benchmark::State& state) {
    const Json items = zephra::agents::items_to_json(history().items());
    for (auto _ : state) {
        Json copy = items;
        benchmark::DoNotOptimize(copy);
    }
}

void BM_GetApiMessages(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(history().get_api_messages());
}

void BM_ModelInputPruned(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(history().get_model_input());
}

void BM_CloseDanglingToolCalls(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(history().close_dangling_tool_calls());
}

void BM_ToDict(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(history().to_dict());
}

void BM_ToDictWrittenAsText(benchmark::State& state) {
    for (auto _ : state) {
        std::string text;
        history().to_dict().write_json(text);
        benchmark::DoNotOptimize(text);
    }
}

}  // namespace

BENCHMARK(BM_PlainJsonCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetApiMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelInputPruned)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseDanglingToolCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToDict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToDictWrittenAsText)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
