// Saving and loading the conversation file at 1, 10 and 100 MB, beside the
// floor of any save of that many bytes: the SHAKE-256 keystream of the
// scrambler plus writing the bytes to a new file and flushing them to disk
// (what a save that replaces the file in one step cannot do without).
//
// The stores are made of conversations of about 1 MB each, most of it inline
// screenshots (data URIs) in the model history, as real long histories are.
#include "app/agents/history_keeper.h"
#include "app/data/crypto.h"
#include "app/data/storage.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using zephra::Conversation;
using zephra::ConversationStore;
using zephra::Json;
using zephra::agents::HistoryKeeper;

namespace {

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
    }
    return *slot;
}

std::size_t file_size_of(int megabytes) { return fs::file_size(store_of(megabytes).file_path); }

// The floor: the keystream of n bytes, then a new file with them, flushed.
void keystream_and_write(const std::string& key, std::string& buffer, const fs::path& file) {
    const unsigned char nonce[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, key.data(), key.size()) != 1 || EVP_DigestUpdate(ctx, nonce, sizeof nonce) != 1 ||
        EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(buffer.data()), buffer.size()) != 1)
        throw std::runtime_error("SHAKE-256 failed");
    EVP_MD_CTX_free(ctx);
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

void set_bytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_Floor_KeystreamAndWrite(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    const std::size_t n = file_size_of(mb);
    std::string buffer(n, '\0');
    const std::string key(40, 'k');
    const fs::path file = bench_folder() / "floor.bin";
    for (auto _ : state) {
        keystream_and_write(key, buffer, file);
        benchmark::ClobberMemory();
    }
    set_bytes(state, n);
}

void BM_Save(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    ConversationStore& store = store_of(mb);
    for (auto _ : state) store.save();
    set_bytes(state, file_size_of(mb));
}

void BM_Load(benchmark::State& state) {
    const int mb = static_cast<int>(state.range(0));
    const fs::path file = store_of(mb).file_path;
    zephra::set_conv_file(file);
    ConversationStore reader;
    if (reader.conversations.size() != static_cast<std::size_t>(mb)) {
        state.SkipWithError("the saved store did not load whole");
        return;
    }
    for (auto _ : state) reader.load();
    set_bytes(state, file_size_of(mb));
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

// One size after another, so that the floor and the save of one size run
// next to each other in time.
void sizes(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

}  // namespace

BENCHMARK(BM_Floor_KeystreamAndWrite)->Arg(1)->Apply(sizes);
BENCHMARK(BM_Save)->Arg(1)->Apply(sizes);
BENCHMARK(BM_Load)->Arg(1)->Apply(sizes);
BENCHMARK(BM_Floor_KeystreamAndWrite)->Arg(10)->Apply(sizes);
BENCHMARK(BM_Save)->Arg(10)->Apply(sizes);
BENCHMARK(BM_Load)->Arg(10)->Apply(sizes);
BENCHMARK(BM_Floor_KeystreamAndWrite)->Arg(100)->Apply(sizes);
BENCHMARK(BM_Save)->Arg(100)->Apply(sizes);
BENCHMARK(BM_Load)->Arg(100)->Apply(sizes);
BENCHMARK(BM_SaveStep_BuildText)->Arg(100)->Apply(sizes);
BENCHMARK(BM_SaveStep_Scramble)->Arg(100)->Apply(sizes);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(bench_folder(), ec);
    return 0;
}
