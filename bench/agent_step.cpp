// Client-side cost of one agent step, everything but the model: the turn
// loop builds the input of a 200-item history holding 10 inline screenshots,
// the gateway provider turns it into gateway messages, the gateway client
// writes the request body, the request engine seals it in the body envelope
// and posts it over loopback to a gateway that answers at once, and the
// streamed reply is parsed into events and the provider's response. Its
// floor runs beside it, the two alternating call by call: AES-256-GCM seal
// of the very request text the step sealed, its base64 text, and a POST of
// that envelope to the same gateway with the reply read whole (warm
// buffers, a bare socket). Both report the medians of their calls, wall
// time and the process's CPU time (the gateway thread included for both),
// and their ratio; the load average is printed before and after the run.
// Beside them, the serialising part alone (no HTTP), and the encode time of one
// 1280x720 screenshot as WebP q90 (the inline reference) and as PNG (the
// capture format), each from the captured PNG (decoding included).
#include "app/agents/agent_base.h"
#include "app/agents/history_keeper.h"
#include "app/agents/image_refs.h"
#include "app/agents/providers/relay_envelopes.h"
#include "app/agents/providers/relay_source.h"
#include "app/backend/model_link.h"
#include "app/data/crypto.h"
#include "app/net/net_toolbox.h"
#include "app/utils/heap_tuning.h"
#include "app/utils/json_text.h"


#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <time.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "load_average.h"
#include "paired_samples.h"

using zephra::Json;
using namespace zephra::agents;

namespace {

using zephra::bench::print_load_average;
using zephra::bench::Sample;
using zephra::bench::timed;

constexpr int kItems = 200;
constexpr int kScreenshots = 10;

// A desktop-like 1280x720 picture: a gradient wallpaper and four windows
// full of text lines (WebP q90 about 215 KB, PNG about 335 KB).
QImage screenshot_like() {
    QImage img(1280, 720, QImage::Format_RGB32);
    {
        QPainter p(&img);
        QLinearGradient g(0, 0, 1280, 720);
        g.setColorAt(0, QColor(40, 70, 120));
        g.setColorAt(1, QColor(200, 160, 90));
        p.fillRect(img.rect(), g);
    }
    QPainter p(&img);
    QFont font;
    font.setPixelSize(12);
    p.setFont(font);
    for (int w = 0; w < 4; ++w) {
        const QRect r(60 + w * 190, 40 + w * 80, 560, 380);
        p.fillRect(r, QColor(245, 245, 245));
        p.fillRect(QRect(r.x(), r.y(), r.width(), 28), QColor(60 + w * 20, 60, 70));
        p.setPen(QColor(30, 30, 30));
        for (int line = 0; line < 22; ++line) {
            QString text;
            for (int word = 0; word < 12; ++word)
                text += QString("w%1x%2 ").arg((word * 37 + line * 11 + w) % 997).arg(word + line);
            p.drawText(r.x() + 10, r.y() + 46 + line * 15, text);
            // Strokes as well, in case no font is installed.
            p.fillRect(QRect(r.x() + 10 + (line * 29) % 300, r.y() + 40 + line * 15, 40 + (line * 17) % 120, 2),
                       QColor((line * 40) % 200, 40, (line * 30) % 200));
        }
    }
    return img;
}

std::string png_bytes(const QImage& img) {
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return out.toStdString();
}

// The captured screenshot (PNG).
const std::string& screenshot_png() {
    static const std::string png = png_bytes(screenshot_like());
    return png;
}

// One gateway event line pair.
std::string sse(const std::string& type, const Json& data) {
    return "data: " + zephra::utils::dump_text(Json{{"type", type}, {"data", data}}) + "\n\n";
}

// The gateway: a plain loopback HTTP/1.1 server that reads each request
// with large reads and counts its body (the gateway's own cost is not the
// client's), then answers with 20 streamed text pieces and the final event.
class LoopbackGateway {
public:
    LoopbackGateway() {
        std::string text;
        std::string events;
        for (int i = 0; i < 20; ++i) {
            const std::string piece = "piece " + std::to_string(i) + " of the answer. ";
            events += sse("text_delta", piece);
            text += piece;
        }
        events += sse("final", Json{{"content_list", Json::array({Json{{"type", "text"}, {"text", text}}})},
                                    {"usage", Json{{"input_tokens", 90000}, {"output_tokens", 120}}}});
        reply_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                 std::to_string(events.size()) + "\r\nConnection: close\r\n\r\n" + events;

        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackGateway() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::atomic<std::size_t> request_bytes{0};

private:
    void serve() {
        std::vector<char> buf(1 << 20);
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::string head;
            std::size_t body = 0;
            std::size_t expected = std::string::npos;
            for (;;) {
                const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                if (expected == std::string::npos) {
                    head.append(buf.data(), static_cast<std::size_t>(n));
                    const auto end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    std::string lower = head.substr(0, end);
                    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    const auto cl = lower.find("content-length:");
                    expected = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
                    body = head.size() - (end + 4);
                } else {
                    body += static_cast<std::size_t>(n);
                }
                if (body >= expected) break;
            }
            request_bytes = body;
            std::size_t sent = 0;
            while (sent < reply_.size()) {
                const ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
    }

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

class BenchAgent final : public AgentBase {
public:
    using AgentBase::AgentBase;
    std::string system_prompt() override { return std::string(6000, 'p'); }
    std::vector<Json> get_tools() override {
        std::vector<Json> tools;
        for (int i = 0; i < 17; ++i)
            tools.push_back(Json{{"name", "tool_" + std::to_string(i)},
                                 {"description", std::string(300, 'd')},
                                 {"input_schema", Json{{"type", "object"}, {"properties", Json::object()}}}});
        return tools;
    }
};

std::shared_ptr<HistoryKeeper> history_with_screens() {
    auto h = std::make_shared<HistoryKeeper>();
    const std::string shot =
        "data:image/webp;base64," + encode_image_b64(screenshot_png(), ImageEncoder::WEBP, 90);
    int items = 0;
    int shots = 0;
    for (int round = 0; items < kItems; ++round) {
        if (round % 10 == 0) {
            h->add_user_message("please continue with part " + std::to_string(round));
            ++items;
            continue;
        }
        const std::string id = "call_" + std::to_string(round);
        h->add_response_output(Json::array(
            {Json{{"type", "message"},
                  {"role", "assistant"},
                  {"content", Json::array({Json{{"type", "output_text"}, {"text", "Looking at the screen."}}})}},
             Json{{"type", "function_call"}, {"name", "screen_errand"}, {"arguments", R"js({"script": "click(1, 2)"})js"},
                  {"call_id", id}}}));
        const bool with_shot = shots < kScreenshots && round % 6 == 1;
        if (with_shot) ++shots;
        h->add_function_call_output(id, std::string(300, 'o'),
                                    with_shot ? std::vector<std::string>{shot} : std::vector<std::string>{});
        items += 3;
    }
    return h;
}

// The request engine as in the program, but with a fixed bearer token (no
// session here); bodies are sealed in the real envelope.
void use_fixed_token() { zephra::net_hooks().access_token = [] { return std::string("bench-token"); }; }

void BM_AgentStepClientSide(benchmark::State& state) {
    static LoopbackGateway gateway;
    use_fixed_token();
    auto built = history_with_screens();
    built->add_user_message("go");
    const Json base = built->to_dict().to_json();
    zephra::backend::ModelLink link(gateway.url());
    auto provider = std::make_shared<providers::RelaySource>(std::string("pro"), link);
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<HistoryKeeper> history = HistoryKeeper::from_dict(base);
        BenchAgent agent(provider, std::string("pro"));
        state.ResumeTiming();
        std::string final_text;
        agent.stream_chat(Json::array(), [&](const StreamEvent& e) {
            if (e.type == StreamEvent::FINAL) final_text = e.text();
        }, {}, history, std::nullopt);
        if (final_text.empty()) state.SkipWithError("no answer");
        benchmark::DoNotOptimize(final_text);
    }
    state.counters["items"] = static_cast<double>(kItems);
    state.counters["screenshots"] = kScreenshots;
    state.counters["request_bytes"] = static_cast<double>(gateway.request_bytes.load());
}

// The floor of one step: seal `plain` with AES-256-GCM, base64 it (OpenSSL's
// encoder), POST {"payload":"..."} to the gateway over a fresh loopback
// connection and read the reply to its end. Buffers are kept between calls.
class SealAndPost {
public:
    SealAndPost(std::string plain, int port) : plain_(std::move(plain)), port_(port) {
        const std::string hex = zephra::body_key_hex();
        for (std::size_t i = 0; i + 1 < hex.size() && i < 64; i += 2)
            key_[i / 2] = static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        sealed_.resize(12 + plain_.size() + 16);
        text_.resize(4 * ((sealed_.size() + 2) / 3) + 1);
        reply_.resize(1 << 16);
    }

    // Bytes of the reply.
    std::size_t operator()() {
        auto* s = sealed_.data();
        RAND_bytes(s, 12);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0, fin = 0;
        if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_, s) != 1 ||
            EVP_EncryptUpdate(ctx, s + 12, &len, reinterpret_cast<const unsigned char*>(plain_.data()),
                              static_cast<int>(plain_.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx, s + 12 + len, &fin) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s + 12 + plain_.size()) != 1)
            throw std::runtime_error("seal failed");
        EVP_CIPHER_CTX_free(ctx);
        const int b64 = EVP_EncodeBlock(text_.data(), s, static_cast<int>(sealed_.size()));

        static constexpr char open[] = "{\"payload\":\"";
        static constexpr char close[] = "\"}";
        const std::size_t body = sizeof open - 1 + static_cast<std::size_t>(b64) + sizeof close - 1;
        const std::string head = "POST /api/v1/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                 "application/json\r\nContent-Length: " +
                                 std::to_string(body) + "\r\n\r\n";
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect");
        send_all(fd, head.data(), head.size());
        send_all(fd, open, sizeof open - 1);
        send_all(fd, text_.data(), static_cast<std::size_t>(b64));
        send_all(fd, close, sizeof close - 1);
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, reply_.data(), reply_.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return got;
    }

private:
    static void send_all(int fd, const void* data, std::size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) throw std::runtime_error("send failed");
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    }

    std::string plain_;
    int port_;
    unsigned char key_[32] = {};
    std::vector<unsigned char> sealed_;
    std::vector<unsigned char> text_;
    std::vector<char> reply_;
};

// The step and its floor, alternating call by call (the floor first in even
// calls, the step first in odd ones).
void BM_AgentStepVsFloor(benchmark::State& state) {
    static LoopbackGateway gateway;
    auto built = history_with_screens();
    built->add_user_message("go");
    const Json base = built->to_dict().to_json();
    zephra::backend::ModelLink link(gateway.url());
    auto provider = std::make_shared<providers::RelaySource>(std::string("pro"), link);
    auto step = [&] {
        std::shared_ptr<HistoryKeeper> history = HistoryKeeper::from_dict(base);
        BenchAgent agent(provider, std::string("pro"));
        std::string final_text;
        agent.stream_chat(Json::array(), [&](const StreamEvent& e) {
            if (e.type == StreamEvent::FINAL) final_text = e.text();
        }, {}, history, std::nullopt);
        return final_text;
    };

    // One step with the sealing hook watching: the floor seals the same text.
    use_fixed_token();
    std::string plain;
    zephra::net_hooks().encrypt_body = [&plain](const Json& v) {
        plain = zephra::utils::dump_compact(v);
        return zephra::encrypt_body(v);
    };
    const bool answered = !step().empty();
    zephra::reset_net_hooks();
    use_fixed_token();
    if (!answered || plain.empty()) {
        state.SkipWithError("no answer");
        return;
    }
    const std::size_t step_request = gateway.request_bytes.load();
    SealAndPost floor_call(plain, gateway.port());
    floor_call();
    const std::size_t floor_request = gateway.request_bytes.load();

    std::vector<Sample> steps, floors;
    int k = 0;
    for (auto _ : state) {
        // The history's copy is made outside the timed call, as the turn
        // loop's history already exists.
        std::shared_ptr<HistoryKeeper> history = HistoryKeeper::from_dict(base);
        BenchAgent agent(provider, std::string("pro"));
        std::string final_text;
        auto run_step = [&] {
            steps.push_back(timed([&] {
                agent.stream_chat(Json::array(), [&](const StreamEvent& e) {
                    if (e.type == StreamEvent::FINAL) final_text = e.text();
                }, {}, history, std::nullopt);
            }));
        };
        auto run_floor = [&] { floors.push_back(timed([&] { benchmark::DoNotOptimize(floor_call()); })); };
        if (k++ % 2 == 0) {
            run_floor();
            run_step();
        } else {
            run_step();
            run_floor();
        }
        if (final_text.empty()) state.SkipWithError("no answer");
    }
    zephra::bench::report_against_floor(state, "step", steps, floors);
    state.counters["request_bytes"] = static_cast<double>(step_request);
    state.counters["floor_request_bytes"] = static_cast<double>(floor_request);
}

// The serialising part of a step alone: the history's model input, the
// gateway messages, the request body text and the sealed envelope.
void BM_AgentStepSerialiseOnly(benchmark::State& state) {
    auto history = history_with_screens();
    history->add_user_message("go");
    BenchAgent agent(nullptr, std::string("pro"));
    const Json tools = Json(agent.get_tools());
    const std::string prompt = agent.system_prompt();
    std::size_t bytes = 0;
    for (auto _ : state) {
        Json body = Json::object();
        body["messages"] = providers::internal_items_to_relay_envelopes(items_to_json(history->get_model_input()));
        body["system_prompt"] = prompt;
        body["tools"] = tools;
        const Json sealed = zephra::net_toolbox().prepare_json_body(body, true).value();
        const std::string text = zephra::utils::dump_compact(sealed);
        bytes = text.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["request_bytes"] = static_cast<double>(bytes);
}

void BM_EncodeScreenshotWebpQ90(benchmark::State& state) {
    const std::string& png = screenshot_png();
    std::size_t size = 0;
    for (auto _ : state) size = encode_image_bytes(png, ImageEncoder::WEBP, 90).size();
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_EncodeScreenshotPng(benchmark::State& state) {
    const std::string& png = screenshot_png();
    std::size_t size = 0;
    for (auto _ : state) size = encode_image_bytes(png, ImageEncoder::PNG).size();
    state.counters["bytes"] = static_cast<double>(size);
}

}  // namespace

BENCHMARK(BM_AgentStepVsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_AgentStepClientSide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentStepSerialiseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeScreenshotWebpQ90)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeScreenshotPng)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // As the program does; ZEPHRA_BENCH_MALLOC_DEFAULTS=1 shows the cost without it.
    if (!std::getenv("ZEPHRA_BENCH_MALLOC_DEFAULTS")) zephra::utils::keep_large_buffers_in_heap();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    print_load_average("before");
    benchmark::RunSpecifiedBenchmarks();
    print_load_average("after");
    return 0;
}
