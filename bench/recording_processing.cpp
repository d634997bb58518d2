// Recording processing figures (README, "Recording processing"): the work
// processing does on a recording's frames and actions, without the network,
// for recordings of 1, 5 and 10 minutes at 20 fps with one action a second:
//  - keyframe selection, the Frame/Action description and its Markdown form;
//  - the whole pipeline on a saved recording directory with every network
//    call (uploads, agents, storing) answered at once;
//  - reference: parsing the recording's meta.json and actions.json text.
// Figures are per recorded minute (time / minutes).
// Run: build-bench/bench/bench_recording_processing

#include "app/screen_record/recording_files.h"
#include "app/screen_record/recording_text.h"
#include "app/screen_record/processing.h"
#include "app/utils/json_text.h"

#include <QGuiApplication>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

using namespace zephra;
using namespace zephra::screen_record;
namespace fs = std::filesystem;

namespace {

constexpr int kFps = 20;

Json frame_records(int minutes) {
    Json f = Json::array();
    const int n = minutes * 60 * kFps;
    for (int i = 0; i < n; ++i)
        f.push_back(Json{{"id", i}, {"timestamp", i / double(kFps)}, {"mouse", {0.5, 0.25}}});
    return f;
}

// One action a second, cycling through the kinds a demonstration holds.
Json action_list(int minutes) {
    Json a = Json::array();
    for (int s = 0; s < minutes * 60; ++s) {
        const double t = s + 0.37;
        switch (s % 6) {
            case 0: a.push_back(Json{{"type", "click"}, {"button", "Button.left"}, {"position", {0.41, 0.22}}, {"timestamp", t}}); break;
            case 1: a.push_back(Json{{"type", "type"}, {"text", "hello world"}, {"timestamp", t}}); break;
            case 2: a.push_back(Json{{"type", "key"}, {"key", "Enter"}, {"timestamp", t}}); break;
            case 3: a.push_back(Json{{"type", "scroll"}, {"delta", {0, -3}}, {"timestamp", t}}); break;
            case 4:
                a.push_back(Json{{"type", "drag"}, {"from", {0.1, 0.2}}, {"to", {0.3, 0.2}},
                                 {"timestamp_start", t - 0.3}, {"timestamp_end", t}});
                break;
            default: a.push_back(Json{{"type", "hotkey"}, {"keys", {"Ctrl", "C"}}, {"timestamp", t}}); break;
        }
    }
    return a;
}

// items/s = recorded minutes processed per second.
void label(benchmark::State& state, int minutes) {
    state.SetItemsProcessed(state.iterations() * minutes);
    state.SetLabel(std::to_string(minutes) + " min");
}

void BM_Reference_ParseFiles(benchmark::State& state) {
    const int minutes = int(state.range(0));
    const std::string meta = utils::dump_indented(Json{{"frames", frame_records(minutes)}}, 2);
    const std::string actions = utils::dump_indented(action_list(minutes), 2);
    for (auto _ : state) {
        Json m = Json::parse(meta);
        Json a = Json::parse(actions);
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(a);
    }
    label(state, minutes);
}

void BM_KeyframesAndDescription(benchmark::State& state) {
    const int minutes = int(state.range(0));
    const Json frames = frame_records(minutes);
    const Json actions = action_list(minutes);
    for (auto _ : state) {
        const auto ids = select_keyframe_ids(frames, actions);
        Json refs = Json::object();
        for (std::size_t k = 0; k < ids.size(); ++k) refs["#f_" + std::to_string(k + 1)] = "https://cdn.example/f.jpg";
        const std::string d = format_recording_description(frames, actions, ids);
        const std::string md = format_recording_markdown(d, refs);
        benchmark::DoNotOptimize(md.data());
    }
    label(state, minutes);
}

struct SavedRecording {
    fs::path root;
    std::string dir;
    explicit SavedRecording(int minutes) {
        root = fs::temp_directory_path() / ("zephra_bench_rec_" + std::to_string(::getpid()) + "_" + std::to_string(minutes));
        fs::remove_all(root);
        std::vector<FrameTuple> frames;
        auto jpeg = std::make_shared<const std::vector<std::uint8_t>>(2048, 0x5A);
        for (int i = 0; i < minutes * 60 * kFps; ++i) frames.push_back({i, jpeg, i / double(kFps), {0.5, 0.5}});
        dir = save_recording(frames, action_list(minutes), minutes * 60.0, kFps, "00001", root.string());
    }
    ~SavedRecording() { fs::remove_all(root); }
};

void BM_WholePipelineWithoutNetwork(benchmark::State& state) {
    const int minutes = int(state.range(0));
    SavedRecording rec(minutes);
    auto& h = processing_hooks();
    h.upload_image_file = [](const fs::path& p) { return "https://cdn.example/" + p.filename().string(); };
    h.annotate = [](const std::string& d, const Json&, const std::function<void(int, int)>&, const CancelCheck&) { return d; };
    h.summarize = [](const std::string&) { return std::string("summary"); };
    h.ask = [](const Json&, const std::string&, const CancelCheck&) { return std::string("steps"); };
    h.video_write = [](const Json&) { return std::string("v-1"); };
    for (auto _ : state) {
        Json r = process_recording(rec.dir, nullptr, [] { return false; });
        benchmark::DoNotOptimize(r);
    }
    reset_processing_hooks();
    label(state, minutes);
}

}  // namespace

BENCHMARK(BM_Reference_ParseFiles)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyframesAndDescription)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholePipelineWithoutNetwork)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
