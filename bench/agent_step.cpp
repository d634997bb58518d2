// Client-side cost of one agent step, everything but the model: the turn
// loop builds the input of a 200-item history holding 10 inline screenshots,
// the provider serialises the gateway request, sends it over loopback to a
// gateway that answers at once, and the streamed reply is parsed. Beside it,
// the encode time of one 1280x720 screenshot as WebP q90 (the inline
// reference) and as PNG (the capture format).
#include "app/agents/agent_base.h"
#include "app/agents/history_keeper.h"
#include "app/agents/image_refs.h"
#include "app/agents/providers/factory.h"
#include "app/agents/providers/relay_envelopes.h"
#include "app/net_transport.h"
#include "app/utils/json_text.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <memory>
#include <string>
#include <thread>

using zephra::Json;
using namespace zephra::agents;

namespace {

constexpr int kItems = 200;
constexpr int kScreenshots = 10;

// A desktop-like 1280x720 picture: window frames, text-like strokes, a
// gradient background.
QImage screenshot_like() {
    QImage img(1280, 720, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 1280, 720);
    g.setColorAt(0, QColor(40, 70, 120));
    g.setColorAt(1, QColor(200, 160, 90));
    p.fillRect(img.rect(), g);
    for (int w = 0; w < 6; ++w) {
        const QRect r(60 + w * 150, 40 + w * 70, 520, 360);
        p.fillRect(r, QColor(245, 245, 245));
        p.fillRect(QRect(r.x(), r.y(), r.width(), 28), QColor(60 + w * 20, 60, 70));
        for (int line = 0; line < 14; ++line)
            for (int word = 0; word < 9; ++word)
                p.fillRect(QRect(r.x() + 12 + word * 55, r.y() + 40 + line * 22, 20 + (word * 13 + line * 7) % 30, 9),
                           QColor((word * 40) % 200, 40, (line * 30) % 200));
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

const std::string& screenshot_png() {
    static const std::string png = png_bytes(screenshot_like());
    return png;
}

// The gateway: one streamed answer, sent as soon as the request is read.
class LoopbackGateway {
public:
    LoopbackGateway() {
        server_.Post(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("data: {\"type\": \"text\", \"text\": \"ok\"}\n\ndata: [DONE]\n\n", "text/event-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LoopbackGateway() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/chat/stream"; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Model access over loopback: converts the input into gateway messages,
// writes the request body, posts it and parses the answer.
class LoopbackProvider final : public Provider {
public:
    explicit LoopbackProvider(std::string url) : url_(std::move(url)) {}
    std::string default_model() const override { return ""; }
    bool supports_continuation() const override { return false; }
    Json format_tools(const Json& schemas, bool) const override { return schemas; }
    ProviderResponse stream_response(zephra::agents::providers::StreamRequest request, const EventSink& on_event,
                                     const StopCheck&) override {
        Json body{{"messages", providers::internal_items_to_relay_envelopes(request.input_msgs)},
                  {"system", request.system_prompt},
                  {"tools", request.tools},
                  {"stream", true}};
        zephra::net::TransportRequest req;
        req.method = "POST";
        req.url = url_;
        req.headers["Content-Type"] = "application/json";
        req.body.content = zephra::utils::dump_text(body);
        const zephra::HttpReply reply = zephra::net::perform(req);
        ProviderResponse resp;
        std::size_t pos = 0;
        while ((pos = reply.body.find("data: ", pos)) != std::string::npos) {
            const auto end = reply.body.find('\n', pos);
            const std::string data = reply.body.substr(pos + 6, end - pos - 6);
            pos = end;
            if (data == "[DONE]") break;
            const Json ev = Json::parse(data);
            const std::string text = ev.value("text", "");
            resp.text += text;
            on_event(StreamEvent(StreamEvent::TEXT_DELTA, text));
        }
        resp.raw_output.push_back(Json{{"type", "message"},
                                       {"role", "assistant"},
                                       {"content", Json::array({Json{{"type", "output_text"}, {"text", resp.text}}})}});
        return resp;
    }
    std::string create_response(const zephra::agents::providers::OneShotRequest&) override { return {}; }

private:
    std::string url_;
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

void BM_AgentStepClientSide(benchmark::State& state) {
    static LoopbackGateway gateway;
    auto built = history_with_screens();
    built->add_user_message("go");
    const Json base = built->to_dict().to_json();
    auto provider = std::make_shared<LoopbackProvider>(gateway.url());
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<HistoryKeeper> history = HistoryKeeper::from_dict(base);
        BenchAgent agent(provider, std::string("pro"));
        state.ResumeTiming();
        std::string final_text;
        agent.stream_chat(Json::array(), [&](const StreamEvent& e) {
            if (e.type == StreamEvent::FINAL) final_text = e.text();
        }, {}, history, std::nullopt);
        benchmark::DoNotOptimize(final_text);
    }
    state.counters["items"] = static_cast<double>(kItems);
    state.counters["screenshots"] = kScreenshots;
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
BENCHMARK(BM_EncodeScreenshotWebpQ90)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeScreenshotPng)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
