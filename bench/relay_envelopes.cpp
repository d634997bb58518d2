// Per-call cost of turning a long conversation into gateway messages (done
// for every model call), beside a plain copy of the same items as one JSON
// value: 5,000 history items holding 30 inline screenshots.
#include "app/agents/providers/relay_envelopes.h"
#include "app/utils/json_text.h"

#include <benchmark/benchmark.h>

#include <string>

using zephra::Json;

namespace {

constexpr int kItems = 5000;
constexpr int kScreenshots = 30;
// About the size of one 1280x720 WebP screenshot as a data URI.
constexpr std::size_t kScreenshotChars = 120 * 1024;

Json long_history() {
    Json items = Json::array();
    const std::string image = "data:image/webp;base64," + std::string(kScreenshotChars, 'Q');
    const std::string output(400, 'o');
    int shots = 0;
    for (int round = 0; static_cast<int>(items.size()) < kItems; ++round) {
        if (round % 20 == 0) {
            items.push_back(Json{{"role", "user"}, {"content", "please go on with step " + std::to_string(round)}});
            continue;
        }
        const std::string id = "call_" + std::to_string(round);
        items.push_back(Json{{"type", "message"}, {"role", "assistant"},
                             {"content", Json::array({Json{{"type", "output_text"}, {"text", "Working on it."}}})}});
        items.push_back(Json{{"type", "function_call"}, {"name", "shell_run"},
                             {"arguments", R"({"command": "ls -la"})"}, {"call_id", id}});
        Json result = {{"type", "function_call_output"}, {"call_id", id}, {"output", output}};
        if (shots < kScreenshots && round % (kItems / 3 / kScreenshots) == 0) {
            ++shots;
            result["image_urls"] = Json::array({image});
        }
        items.push_back(std::move(result));
    }
    return items;
}

const Json& history() {
    static const Json items = long_history();
    return items;
}

void BM_PlainJsonCopy(benchmark::State& state) {
    for (auto _ : state) {
        Json copy = history();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_PlainJsonCopy)->Unit(benchmark::kMillisecond);

void BM_ItemsToRelayEnvelopes(benchmark::State& state) {
    for (auto _ : state) {
        Json messages = zephra::agents::providers::internal_items_to_relay_envelopes(history());
        benchmark::DoNotOptimize(messages);
    }
}
BENCHMARK(BM_ItemsToRelayEnvelopes)->Unit(benchmark::kMillisecond);

void BM_EnvelopesWrittenAsText(benchmark::State& state) {
    const Json messages = zephra::agents::providers::internal_items_to_relay_envelopes(history());
    for (auto _ : state) {
        std::string text = zephra::utils::dump_text(messages);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EnvelopesWrittenAsText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
