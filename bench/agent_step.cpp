// Client-side cost of one agent step, everything but the model: the turn
// loop builds the input of a 200-item history holding 10 inline screenshots,
// the gateway provider turns it into gateway messages, the gateway client
// writes the request body, the request engine seals it in the body envelope
// and posts it over loopback to a gateway that answers at once, and the
// streamed reply is parsed into events and the provider's response. Beside
// it, the serialising part alone (no HTTP), and the encode time of one
// 1280x720 screenshot as WebP q90 (the inline reference) and as PNG (the
// capture format), each from the captured PNG (decoding included).
#include "app/agents/agent_base.h"
#include "app/agents/history_keeper.h"
#include "app/agents/image_refs.h"
#include "app/agents/providers/relay_envelopes.h"
#include "app/agents/providers/relay_source.h"
#include "app/backend/model_link.h"
#include "app/net/net_toolbox.h"
#include "app/utils/heap_tuning.h"
#include "app/utils/json_text.h"

#include <benchmark/benchmark.h>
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

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using zephra::Json;
using namespace zephra::agents;

namespace {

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
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
