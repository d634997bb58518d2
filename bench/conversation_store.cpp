// Saving and loading the conversation file at 1, 10 and 100 MB, each beside
// its floor, the two alternating call by call in one run:
//   save floor: the SHAKE-256 keystream of the scrambler plus writing the
//     bytes to a new file and flushing them to disk (what a save that
//     replaces the file in one step cannot do without), into a warm buffer;
//   load floor: reading the file into a warm buffer, its keystream, and
//     parsing the unscrambled JSON text (what any load must do).
// Every case reports the medians of its calls, wall time and the process's
// CPU time, for the program and its floor, and their ratio; the load average
// is printed before and after the run.
//
// The stores are made of conversations of about 1 MB each, most of it inline
// screenshots (data URIs) in the model history, as real long histories are.
#include "app/agents/history_keeper.h"
#include "app/data/crypto.h"
#include "app/data/storage.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zephra/build_config.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "load_average.h"
#include "paired_samples.h"

namespace fs = std::filesystem;
using zephra::Conversation;
using zephra::ConversationStore;
using zephra::Json;
using zephra::agents::HistoryKeeper;

namespace {

using zephra::bench::print_load_average;
using zephra::bench::Sample;
using zephra::bench::timed;

// About the size of one 1280x720 WebP screenshot as a data URI.
constexpr std::size_t kScreenshotChars = 120 * 1024;
constexpr int kScreenshotsPerConversation = 8;  // ~1 MB per conversation

fs::path bench_folder() {
    static const fs::path dir = [] {
        const char* base = std::getenv("ZEPHRA_BENCH_DIR");
        fs::path p = fs::path(base && *base ? base : fs::temp_directory_path().string()) /
                     ("zephra-bench-store-" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return dir;
}

std::string screenshot(int n) {
    // Base64-like payload that differs per image.
    std::string s = "data:image/webp;base64,";
    s.reserve(s.size() + kScreenshotChars);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned x = 2463534242u + static_cast<unsigned>(n);
    for (std::size_t i = 0; i < kScreenshotChars; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s.push_back(alphabet[x & 63]);
    }
    return s;
}

std::shared_ptr<Conversation> one_conversation(int index) {
    auto history = std::make_shared<HistoryKeeper>();
    Json messages = Json::array();
    history->add_user_message("Open the report and fill in the totals for week " + std::to_string(index));
    messages.push_back(Json{{"role", "user"}, {"content", "Open the report and fill in the totals, 第" +
                                                              std::to_string(index) + "周"}});
    for (int step = 0; step < kScreenshotsPerConversation; ++step) {
        const std::string id = "call_" + std::to_string(index) + "_" + std::to_string(step);
        history->add_response_output(Json::array(
            {Json{{"type", "message"}, {"role", "assistant"},
                  {"content", Json::array({Json{{"type", "output_text"}, {"text", "Taking a look at the screen."}}})}},
             Json{{"type", "function_call"}, {"name", "screen_errand"},
                  {"arguments", R"js({"script": "click(\"Totals\")"})js"}, {"call_id", id}}}));
        history->add_function_call_output(id, "Clicked \"Totals\".\nThe sheet shows 12 rows.",
                                          {screenshot(index * 100 + step)});
        messages.push_back(Json{{"role", "tool"}, {"name", "screen_errand"}, {"content", "Clicked \"Totals\""}});
    }
    history->add_assistant_message("The totals are filled in.");
    messages.push_back(Json{{"role", "assistant"}, {"content", "The totals are filled in. ✅"}});
    return std::make_shared<Conversation>(std::nullopt, "Report week " + std::to_string(index), messages,
                                          std::nullopt, history, "task");
}

// A store whose file is about `megabytes` MB, saved once; kept for the run.
ConversationStore& store_of(int megabytes) {
    static std::map<int, std::unique_ptr<ConversationStore>> stores;
    auto& slot = stores[megabytes];
    if (!slot) {
        const fs::path file = bench_folder() / ("store-" + std::to_string(megabytes) + "mb.data");
        zephra::set_conv_file(file);
        slot = std::make_unique<ConversationStore>();
        for (int i = 0; i < megabytes; ++i) slot->conversations.push_back(one_conversation(i));
        slot->save();
        slot->flush();
    }
    return *slot;
}

std::size_t file_size_of(int megabytes) { return fs::file_size(store_of(megabytes).file_path); }

constexpr unsigned char kNonce[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void keystream(const std::string& key, unsigned char* out, std::size_t n, const unsigned char* nonce = kNonce) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, key.data(), key.size()) != 1 || EVP_DigestUpdate(ctx, nonce, sizeof kNonce) != 1 ||
        EVP_DigestFinalXOF(ctx, out, n) != 1)
        throw std::runtime_error("SHAKE-256 failed");
    EVP_MD_CTX_free(ctx);
}

// The save floor: the keystream of n bytes, then a new file with them, flushed.
void keystream_and_write(const std::string& key, std::string& buffer, const fs::path& file) {
    keystream(key, reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string());
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (n <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error("flush failed");
}

// The load floor: the file read into a warm buffer, its keystream folded in,
// and the JSON text parsed.
std::size_t read_unscramble_parse(const std::string& key, const fs::path& file, std::string& bytes,
                                  std::string& stream) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    std::size_t done = 0;
    for (;;) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) throw std::runtime_error("read failed");
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != bytes.size()) throw std::runtime_error("the file changed size");
    const std::size_t header = zephra::SCRAMBLE_HEADER_SIZE;
    const std::size_t n = bytes.size() - header;
    keystream(key, reinterpret_cast<unsigned char*>(stream.data()), n,
              reinterpret_cast<const unsigned char*>(bytes.data()) + zephra::MAGIC.size());
    char* p = bytes.data() + header;
    for (std::size_t i = 0; i < n; ++i) p[i] ^= stream[i];
    const Json parsed = Json::parse(std::string_view(p, n));
    return parsed.size();
}

// Medians of the calls of one case, as counters (milliseconds).
void report(benchmark::State& state, const std::vector<Sample>& program, const std::vector<Sample>& floor,
            std::size_t bytes) {
    zephra::bench::report_against_floor(state, "prog", program, floor);
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

// Floor and save alternate call by call (the floor first in even calls, the
// save first in odd ones).
void BM_SaveVsFloor(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    ConversationStore& store = store_of(mb);
    const std::size_t n = file_size_of(mb);
    std::string buffer(n, '\0');
    const std::string key(40, 'k');
    const fs::path file = bench_folder() / "floor.bin";
    keystream_and_write(key, buffer, file);  // warm
    store.save();
    store.flush();
    std::vector<Sample> program, floor;
    int k = 0;
    for (auto _ : state) {
        auto run_floor = [&] { floor.push_back(timed([&] { keystream_and_write(key, buffer, file); })); };
        // A save is written on the store's writer thread: timed until it is
        // on disk (the process's CPU time counts that thread too).
        auto run_save = [&] {
            program.push_back(timed([&] {
                store.save();
                store.flush();
            }));
        };
        if (k++ % 2 == 0) {
            run_floor();
            run_save();
        } else {
            run_save();
            run_floor();
        }
    }
    report(state, program, floor, n);
}

// Floor and load alternate call by call, as above.
void BM_LoadVsFloor(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    const fs::path file = store_of(mb).file_path;
    const std::size_t n = file_size_of(mb);
    zephra::set_conv_file(file);
    ConversationStore reader;
    if (reader.conversations.size() != static_cast<std::size_t>(mb)) {
        state.SkipWithError("the saved store did not load whole");
        return;
    }
    std::string bytes(n, '\0'), stream(n, '\0');
    const std::string key = std::string(zephra::build::kLocalFileKey);
    std::size_t items = read_unscramble_parse(key, file, bytes, stream);  // warm
    std::vector<Sample> program, floor;
    int k = 0;
    for (auto _ : state) {
        auto run_floor = [&] {
            floor.push_back(timed([&] { items = read_unscramble_parse(key, file, bytes, stream); }));
        };
        auto run_load = [&] { program.push_back(timed([&] { reader.load(); })); };
        if (k++ % 2 == 0) {
            run_floor();
            run_load();
        } else {
            run_load();
            run_floor();
        }
    }
    if (items != reader.conversations.size()) state.SkipWithError("the floor parsed another list");
    report(state, program, floor, n);
}

void set_bytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

// Parts of a save, to see where its time goes.
void BM_SaveStep_BuildText(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    ConversationStore& store = store_of(mb);
    for (auto _ : state) {
        std::string content;
        content.reserve(file_size_of(mb) + file_size_of(mb) / 16 + 4096);
        content.append(zephra::SCRAMBLE_HEADER_SIZE, '\0');
        content += "[";
        for (std::size_t i = 0; i < store.conversations.size(); ++i) {
            if (i) content += ", ";
            store.conversations[i]->write_json(content);
        }
        content += "]";
        benchmark::DoNotOptimize(content.data());
    }
    set_bytes(state, file_size_of(mb));
}

void BM_SaveStep_Scramble(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    std::string buffer(file_size_of(mb), 'x');
    for (auto _ : state) {
        zephra::encrypt_in_place(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    set_bytes(state, buffer.size());
}

// Fixed call counts: every case runs its pairs in one block; the benchmark
// program's repetitions (scripts/bench.sh: 5) repeat the block.
void pairs(benchmark::internal::Benchmark* b, int calls) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(calls);
}

}  // namespace

BENCHMARK(BM_SaveVsFloor)->Arg(1)->Apply([](benchmark::internal::Benchmark* b) { pairs(b, 20); });
BENCHMARK(BM_LoadVsFloor)->Arg(1)->Apply([](benchmark::internal::Benchmark* b) { pairs(b, 20); });
BENCHMARK(BM_SaveVsFloor)->Arg(10)->Apply([](benchmark::internal::Benchmark* b) { pairs(b, 8); });
BENCHMARK(BM_LoadVsFloor)->Arg(10)->Apply([](benchmark::internal::Benchmark* b) { pairs(b, 8); });
BENCHMARK(BM_SaveVsFloor)->Arg(100)->Apply([](benchmark::internal::Benchmark* b) { pairs(b, 3); });
BENCHMARK(BM_LoadVsFloor)->Arg(100)->Apply([](benchmark::internal::Benchmark* b) { pairs(b, 3); });
BENCHMARK(BM_SaveStep_BuildText)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_SaveStep_Scramble)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_load_average("before");
    benchmark::RunSpecifiedBenchmarks();
    print_load_average("after");
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(bench_folder(), ec);
    return 0;
}
