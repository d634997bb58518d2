// The installer download (`update::download`: streamed to disk in 256 KiB
// pieces, SHA-256 over every byte, size and hash checked at the end) beside
// `curl -o` of the same URL, both against one loopback HTTP server in this
// process, in alternating rounds. Also the peak resident memory the
// download adds, at two body sizes, to show that it does not grow with the
// file. A small timing program (not Google Benchmark): it prints a table.
//
//   bench_update_download [megabytes=500] [rounds=3]
#include "app/update/updater.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace zephra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPattern = 1 << 20;

std::string make_pattern() {
    std::string s(kPattern, '\0');
    unsigned x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

std::string sha256_of_stream(const std::string& pattern, std::size_t total) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::size_t off = 0; off < total; off += kPattern)
        EVP_DigestUpdate(ctx, pattern.data(), std::min(kPattern, total - off));
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        hex += buf;
    }
    return hex;
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::filesystem::path home = std::filesystem::temp_directory_path() / "zephra-bench-update";
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);

    const std::string pattern = make_pattern();
    httplib::Server server;
    server.Get(R"(/f/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::size_t size = std::stoul(req.matches[1]) << 20;
        res.set_content_provider(size, "application/octet-stream",
                                 [&pattern](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const std::size_t at = offset % kPattern;
                                     const std::size_t n = std::min(length, kPattern - at);
                                     return sink.write(pattern.data() + at, n);
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread th([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto url_for = [&](std::size_t m) { return "http://127.0.0.1:" + std::to_string(port) + "/f/" + std::to_string(m); };
    auto manifest_for = [&](std::size_t m) {
        update::Manifest man;
        man.version = "9.9.9";
        man.download_url = url_for(m);
        man.sha256 = sha256_of_stream(pattern, m << 20);
        man.size_bytes = static_cast<std::int64_t>(m << 20);
        return man;
    };
    const update::Manifest big = manifest_for(mb);
    const std::string curl_out = (home / "curl.out").string();

    std::vector<double> curl_s, ours_s;
    long peak_big = 0;
    for (int r = 0; r < rounds; ++r) {
        std::filesystem::remove(curl_out);
        auto t0 = Clock::now();
        const std::string cmd = "curl -s -o '" + curl_out + "' '" + url_for(mb) + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        curl_s.push_back(seconds_since(t0));
        std::filesystem::remove(curl_out);

        const std::string target = update::installer_target_path(big.version);
        std::filesystem::remove(target);
        reset_peak();
        const long rss0 = status_kb("VmRSS:");
        t0 = Clock::now();
        update::download(big);
        ours_s.push_back(seconds_since(t0));
        peak_big = std::max(peak_big, status_kb("VmHWM:") - rss0);
        std::filesystem::remove(target);
    }

    // The same at a fifth of the size: the added peak memory stays put.
    const std::size_t small_mb = std::max<std::size_t>(1, mb / 5);
    const update::Manifest small = manifest_for(small_mb);
    long peak_small = 0;
    for (int r = 0; r < rounds; ++r) {
        const std::string target = update::installer_target_path(small.version);
        std::filesystem::remove(target);
        reset_peak();
        const long rss0 = status_kb("VmRSS:");
        update::download(small);
        peak_small = std::max(peak_small, status_kb("VmHWM:") - rss0);
        std::filesystem::remove(target);
    }

    server.stop();
    th.join();
    std::filesystem::remove_all(home);

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double mbytes = static_cast<double>(mb << 20) / 1e6;
    const double c = median(curl_s), o = median(ours_s);
    std::printf("%zu MB on loopback, median of %d alternating rounds\n", mb, rounds);
    std::printf("%-40s %10s %12s\n", "", "seconds", "MB/s");
    std::printf("%-40s %10.3f %12.1f\n", "curl -o (no hashing)", c, mbytes / c);
    std::printf("%-40s %10.3f %12.1f\n", "update::download (SHA-256 included)", o, mbytes / o);
    std::printf("throughput ratio ours/curl: %.3f\n", c / o);
    std::printf("peak memory added by the download: %ld KiB at %zu MB, %ld KiB at %zu MB\n", peak_small, small_mb,
                peak_big, mb);
    return 0;
}
