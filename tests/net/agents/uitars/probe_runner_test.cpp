// One-shot grounding and judging against a fake OpenAI-compatible UI-TARS
// server and a fake image server on loopback: the exact request, the one-shot
// client's settings (time-out, retry limit, stop strings, key), the parses,
// and screen_probe's UI-TARS route end to end.

#include <gtest/gtest.h>

#include <mutex>

#include "app/agents/image_refs.h"
#include "app/agents/screen_probe.h"
#include "app/agents/uitars/model.h"
#include "app/agents/uitars/probe_runner.h"
#include "app/agents/uitars/model_input.h"
#include "app/net/wire_line.h"
#include "app/utils/error_kind.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <cstdlib>

using namespace zephra;
using namespace zephra::test;
using namespace zephra::agents::uitars;

namespace {

std::string png_of(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::gray);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

QImage image_of_data_uri(const std::string& uri) {
    const auto comma = uri.find(',');
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(uri.substr(comma + 1)));
    QImage img;
    img.loadFromData(bytes);
    return img;
}

Reply image_reply(const std::string& bytes, const char* type) {
    Reply r;
    r.content_type = type;
    r.body = bytes;
    return r;
}

Reply probe_completion(const std::string& content) {
    nlohmann::ordered_json body = {
        {"id", "r1"},
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}};
    return Reply::json(200, body);
}

constexpr const char* kCompletions = "/v1/chat/completions";

struct ProbeRunnerNet : ::testing::Test {
    FakeBackend models;
    FakeBackend images;
    void SetUp() override {
        ::unsetenv("UITARS_IMAGE_SCALE");
        agents::clear_image_cache();
        images.on("GET", "/shot.png", {image_reply(png_of(2560, 1440), "image/png")});
        images.on("GET", "/before.png", {image_reply(png_of(640, 360), "image/png")});
        images.start();
    }
    void start() {
        models.start();
        set_uitars_base_url_for_tests(models.url() + "/v1//");
    }
    void TearDown() override {
        set_one_shot_timeout_for_tests(std::nullopt);
        set_uitars_base_url_for_tests(std::nullopt);
        agents::clear_image_cache();
        ::unsetenv("UITARS_IMAGE_SCALE");
    }
    std::string shot() const { return images.url() + "/shot.png"; }
    nlohmann::ordered_json request(std::size_t n = 0) const { return models.requests().at(n).json(); }
};

}  // namespace

TEST_F(ProbeRunnerNet, GroundingRequestIsExactAndItsPointIsOnTheFetchedScreenshot) {
    models.on("POST", kCompletions,
              {probe_completion("Thought: the Save button.\nAction: click(start_box='<|box_start|>(644,364)<|box_end|>')")});
    start();
    const auto [r, raw] = screen_probe_grounding_with_raw("  click Save \n", shot(), "  Save button ");
    // 2560x1440 is halved, then resized to 1288x728 for the model; its
    // point comes back on the 2560x1440 grid.
    EXPECT_EQ(r, (GroundingResult{true, 1280, 720}));
    EXPECT_EQ(raw, "Thought: the Save button.\nAction: click(start_box='<|box_start|>(644,364)<|box_end|>')");
    ASSERT_EQ(models.count(kCompletions), 1u);
    const auto body = request();
    EXPECT_EQ(body["model"], "ui-tars");
    EXPECT_EQ(body["max_tokens"], 512);
    EXPECT_EQ(body["stop"], nlohmann::ordered_json({"\n\nassistant", "\nassistant\n", "<|im_end|>", "<|endoftext|>"}));
    EXPECT_EQ(body["stream"], false);
    const auto& msgs = body["messages"];
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], nlohmann::ordered_json({{"role", "system"}, {"content", GROUNDING_SYSTEM_PROMPT + "click Save\n"}}));
    EXPECT_EQ(msgs[1]["role"], "user");
    const auto& parts = msgs[1]["content"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["type"], "image_url");
    const std::string uri = parts[0]["image_url"]["url"];
    EXPECT_EQ(uri.rfind("data:image/jpeg;base64,", 0), 0u);
    EXPECT_EQ(image_of_data_uri(uri).size(), QSize(1288, 728));
    EXPECT_EQ(parts[1], nlohmann::ordered_json({{"type", "text"}, {"text", "Save button"}}));
    // The key comes from the build settings.
    EXPECT_EQ(models.requests()[0].header("authorization"), "Bearer tstkey00");
}

TEST_F(ProbeRunnerNet, GroundingAnswersInOrderOfTrust) {
    models.on("POST", kCompletions,
              {probe_completion("Thought: I looked at (12, 34) but it is only a label.\nAction: not_found()"),
               probe_completion("The button sits at (644, 364)."),
               probe_completion("Thought: nothing like it.\nAction: scroll(direction='down')"), probe_completion("")});
    start();
    // An explicit not_found() wins over a pair in the prose.
    const auto nf = screen_probe_grounding_with_raw("t", shot(), "x");
    EXPECT_EQ(nf.first, (GroundingResult{false, 0, 0}));
    // Without an action, a pair in the prose is read on the sent image and
    // scaled to the fetched one.
    EXPECT_EQ(screen_probe_grounding("t", shot(), "x"), (GroundingResult{true, 1280, 720}));
    try {
        screen_probe_grounding("t", shot(), "x");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "screen_probe_grounding: couldn't parse a coordinate from model reply: \"Thought: nothing like "
                     "it.\\nAction: scroll(direction='down')\"");
    }
    try {
        screen_probe_grounding("t", shot(), "x");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "screen_probe_grounding: couldn't parse a coordinate from model reply: ''");
    }
}

TEST_F(ProbeRunnerNet, JudgeSendsBeforeAndAfterAndReadsTheStatus) {
    models.on("POST", kCompletions,
              {probe_completion("Thought: spinner.\nStatus: Loading"), probe_completion("finished loading, condition satisfied"),
               probe_completion("Yes, no errors are shown"), probe_completion("The condition is not satisfied"), probe_completion("   ")});
    start();
    const auto [status, raw] = screen_probe_judge_with_raw("task", shot(), " the dialog closed ", images.url() + "/before.png");
    EXPECT_EQ(status, "loading");
    EXPECT_EQ(raw, "Thought: spinner.\nStatus: Loading");
    const auto body = request();
    EXPECT_EQ(body["messages"][0]["content"], JUDGE_SYSTEM_PROMPT + "task\n");
    const auto& parts = body["messages"][1]["content"];
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0], nlohmann::ordered_json({{"type", "text"}, {"text", "BEFORE (state right before the most recent action):"}}));
    const auto [bh, bw] = smart_resize(180, 320);  // the 640x360 before screenshot, halved
    EXPECT_EQ(image_of_data_uri(parts[1]["image_url"]["url"]).size(), QSize(bw, bh));
    EXPECT_EQ(parts[2], nlohmann::ordered_json({{"type", "text"}, {"text", "AFTER (current state):"}}));
    EXPECT_EQ(image_of_data_uri(parts[3]["image_url"]["url"]).size(), QSize(1288, 728));
    EXPECT_EQ(parts[4], nlohmann::ordered_json({{"type", "text"}, {"text", "the dialog closed"}}));

    // A loading word anywhere decides before the yes word.
    EXPECT_EQ(screen_probe_judge("t", shot(), "c"), "loading");
    EXPECT_EQ(request(1)["messages"][1]["content"].size(), 2u);
    // Both a yes and a no word: no status is made up.
    for (const char* reply : {"Yes, no errors are shown", "The condition is not satisfied"}) {
        try {
            screen_probe_judge("t", shot(), "c");
            ADD_FAILURE() << reply;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), "screen_probe_judge: couldn't parse a status from model reply: '" + std::string(reply) + "'");
        }
    }
    try {
        screen_probe_judge("t", shot(), "c");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "screen_probe_judge: couldn't parse a status from model reply: ''");
    }
}

TEST_F(ProbeRunnerNet, TheOneShotClientHasItsTimeOutRetryLimitAndStopStrings) {
    start();
    const auto model = _make_model(512);
    EXPECT_EQ(model->base_url(), models.url() + "/v1");
    EXPECT_EQ(model->model_name, "ui-tars");
    EXPECT_EQ(model->family, "ui-tars-1.5");
    EXPECT_EQ(model->request_timeout(), 15.0);
    EXPECT_EQ(model->max_retries(), 1);
    ASSERT_TRUE(model->wire());
    // Reading the reply may take the 15 s; the other phases at most 5 s.
    EXPECT_EQ(model->wire()->timeout(), (Timeout{5.0, 15.0, 5.0, 5.0}));
    EXPECT_EQ(model->wire()->transport_retries(), 0);
    ASSERT_TRUE(model->profile.stop_strings);
    EXPECT_EQ(*model->profile.stop_strings,
              (std::vector<std::string>{"\n\nassistant", "\nassistant\n", "<|im_end|>", "<|endoftext|>"}));
}

TEST_F(ProbeRunnerNet, ServerErrorsAreRetriedOnceThenRaised) {
    models.on("POST", kCompletions, {Reply::with_status(500, "down")});
    start();
    EXPECT_ANY_THROW(screen_probe_grounding("t", shot(), "x"));
    EXPECT_EQ(models.count(kCompletions), 2u);
}

// The same path for a server that does not answer within the time-out (a
// short one here, so the test does not wait the build's 15 s twice).
TEST_F(ProbeRunnerNet, ARequestThatTimesOutIsRetriedOnceThenRaised) {
    Reply slow = probe_completion("Action: click(start_box='(1,1)')");
    slow.delay = std::chrono::milliseconds(3000);
    models.on("POST", kCompletions, {slow});
    start();
    set_one_shot_timeout_for_tests(0.4);
    std::string error;
    try {
        screen_probe_grounding("t", shot(), "x");
    } catch (const std::exception& e) {
        error = e.what();
    }
    set_one_shot_timeout_for_tests(std::nullopt);
    EXPECT_EQ(error.rfind("model request failed: ", 0), 0u) << error;
    EXPECT_EQ(models.count(kCompletions), 2u);
    EXPECT_EQ(_make_model(512)->request_timeout(), 15.0);
}

TEST_F(ProbeRunnerNet, ScreenshotsThatCannotBeFetchedFailBeforeAnyRequest) {
    start();
    try {
        screen_probe_grounding("t", images.url() + "/missing.png", "x");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "could not fetch screenshot from '" + images.url() + "/missing.png'");
    }
    // An empty before reference is a reference all the same.
    try {
        screen_probe_judge("t", shot(), "c", std::string(""));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "could not fetch screenshot from ''");
    }
    EXPECT_EQ(models.count(kCompletions), 0u);
}

TEST_F(ProbeRunnerNet, DataUrisAndTheImageScale) {
    models.on("POST", kCompletions, {probe_completion("Status: Success")});
    start();
    const std::string png = png_of(1280, 720);
    const std::string uri = "data:image/png;base64," + QByteArray::fromStdString(png).toBase64().toStdString();
    ::setenv("UITARS_IMAGE_SCALE", " 1 ", 1);
    EXPECT_EQ(screen_probe_judge("t", uri, "c"), "success");
    const std::string sent = request()["messages"][1]["content"][0]["image_url"]["url"];
    EXPECT_EQ(sent.rfind("data:image/jpeg;base64,", 0), 0u);
    EXPECT_EQ(image_of_data_uri(sent).size(), QSize(1288, 728));
    ::setenv("UITARS_IMAGE_SCALE", "half", 1);
    EXPECT_EQ(screen_probe_judge("t", uri, "c"), "success");
    EXPECT_EQ(image_of_data_uri(request(1)["messages"][1]["content"][0]["image_url"]["url"]).size(), QSize(644, 364));
    EXPECT_EQ(images.count("/shot.png"), 0u);
}

TEST_F(ProbeRunnerNet, ScreenshotsGoOnlyOverHttpsOrToThisMachine) {
    set_uitars_base_url_for_tests("http://203.0.113.5:8003/v1");
    try {
        screen_probe_grounding("t", shot(), "x");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "refusing to send screenshots to 'http://203.0.113.5:8003/v1': the UI-TARS endpoint must use "
                     "https or run on this machine");
    }
}

// screen_probe's UI-TARS route: the screenshot is uploaded, fetched back by
// its URL and sent to the model; the key shows in no log or console line.
TEST_F(ProbeRunnerNet, ScreenProbeUsesTheOneShotFunctionsAndNeverShowsTheKey) {
    // Written by the upload hook on the test's thread, read by the image
    // fake's handler thread: the two meet only through the socket otherwise.
    std::mutex uploaded_m;
    std::string uploaded;
    agents::image_ref_hooks().upload_file = [&](const std::string& bytes, const std::string& name, const std::string&) {
        std::lock_guard lock(uploaded_m);
        uploaded = bytes;
        return images.url() + "/up/" + name;
    };
    images.on("GET", "/up/screenshot.webp", std::function<Reply(const Recorded&)>([&](const Recorded&) {
                  std::lock_guard lock(uploaded_m);
                  return image_reply(uploaded, "image/webp");
              }));
    models.on("POST", kCompletions,
              {probe_completion("Action: click(start_box='<|box_start|>(322,182)<|box_end|>')"), Reply::with_status(503, "busy")});
    start();
    LogCapture logs;
    ::testing::internal::CaptureStdout();
    const std::string b64 = QByteArray::fromStdString(png_of(1280, 720)).toBase64().toStdString();
    const auto r = agents::screen_probe::screen_probe_grounding("t", b64, "Save", std::string("uitars"));
    EXPECT_ANY_THROW(agents::screen_probe::screen_probe_grounding("t", b64, "Save", std::string("uitars")));
    const std::string out = ::testing::internal::GetCapturedStdout();
    agents::reset_image_ref_hooks();
    EXPECT_EQ(r, (agents::screen_probe::GroundingResult{true, 640, 360}));
    EXPECT_FALSE(uploaded.empty());
    EXPECT_EQ(out.find("tstkey00"), std::string::npos) << out;
    for (const auto& line : logs.lines()) EXPECT_EQ(line.text.find("tstkey00"), std::string::npos) << line.text;
}
