#include "ovik_fixture.h"

using namespace zephra;
using namespace zephra::backend;
using namespace zephra::test;

namespace {

struct MediaCalls : OvikFixture {};

}  // namespace

TEST_F(MediaCalls, SearchClampsTheCountAndSendsQueryParameters) {
    fake.on("GET", "/api/v1/search", {Reply::envelope({{"items", Json::array()}})});
    fake.start();
    struct Case {
        std::optional<int> count;
        std::string sent;
    } cases[] = {{0, "1"}, {-3, "1"}, {51, "50"}, {1000, "50"}, {std::nullopt, "5"}, {7, "7"}};
    for (const auto& c : cases) {
        EXPECT_TRUE((c.count ? net_lookup("a b/ü?&", *c.count) : net_lookup("a b/ü?&")).empty());
        const Recorded r = fake.requests().back();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/api/v1/search");
        EXPECT_EQ(r.target, "/api/v1/search?query=a+b%2F%C3%BC%3F%26&count=" + c.sent);
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    }
}

TEST_F(MediaCalls, SearchHitsKeepTheirPositions) {
    Json items = Json::array({Json{{"title", "T"}}, 7, Json{{"url", "https://u"}, {"source", nullptr}}});
    fake.on("GET", "/api/v1/search",
            {Reply::envelope({{"items", items}}), Reply::envelope(nullptr), Reply::envelope(Json::array({1})),
             Reply::envelope(Json::object()), Reply::envelope({{"items", nullptr}}),
             Reply::envelope({{"items", Json{{"k", Json::object()}}}}), Reply::envelope({{"items", "abc"}}),
             Reply::envelope({{"items", 3}})});
    fake.start();
    auto hits = net_lookup("q");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], (SearchResult{0, "", "", "T", ""}));
    EXPECT_EQ(hits[1], (SearchResult{2, "", "https://u", "", ""}));
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(net_lookup("q").empty()) << i;
    EXPECT_THROW(net_lookup("q"), std::invalid_argument);
}

TEST_F(MediaCalls, VideoWrite) {
    fake.on("POST", "/api/v1/video",
            {Reply::envelope({{"vid", 42}}), Reply::envelope({{"vid", "v-9"}}), Reply::envelope({{"vid", ""}}),
             Reply::envelope(Json::array())});
    fake.start();
    Json info{{"summary", "s"}, {"steps", Json::array({1})}};
    EXPECT_EQ(video_write(info), "42");
    EXPECT_EQ(video_write(info, "v-9"), "v-9");
    EXPECT_EQ(runtime_error_of([&] { video_write(info); }), "video write returned empty vid");
    EXPECT_EQ(runtime_error_of([&] { video_write(info); }), "video write returned empty vid");
    auto reqs = fake.requests();
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/v1/video");
    EXPECT_EQ(sent(reqs[0]).dump(), R"({"vid":"","info":{"summary":"s","steps":[1]}})");
    EXPECT_EQ(sent(reqs[1]).dump(), R"({"vid":"v-9","info":{"summary":"s","steps":[1]}})");
}

TEST_F(MediaCalls, VideoReadEncodesTheIdAsOneSegment) {
    EXPECT_EQ(_quote_segment("a/b?c d%é~-._"), "a%2Fb%3Fc%20d%25%C3%A9~-._");
    // The fake routes by the decoded path; the target shows the encoding.
    fake.on("GET", "/api/v1/video/a/b?c",
            {Reply::envelope({{"vid", "a/b?c"}, {"info", {{"k", 1}}}, {"created_at", "c1"}, {"updated_at", "u1"}})});
    fake.on("GET", "/api/v1/video/v2", {Reply::envelope({{"info", Json::array({1})}}), Reply::envelope("text")});
    fake.on("GET", "/api/v1/video/gone", {Reply::json(404, {{"code", 404}})});
    fake.on("GET", "/api/v1/video/bad", {Reply::json(403, {{"code", 3}})});
    fake.start();
    VideoInfo v = video_read("a/b?c");
    EXPECT_EQ(v, VideoInfo("a/b?c", Json{{"k", 1}}, "c1", "u1"));
    EXPECT_EQ(fake.requests().back().target, "/api/v1/video/a%2Fb%3Fc");

    v = video_read("v2");
    EXPECT_EQ(v.vid, "v2");
    EXPECT_EQ(v.info, Json::object());
    EXPECT_EQ(runtime_error_of([] { video_read("v2"); }), "invalid video response");
    EXPECT_EQ(runtime_error_of([] { video_read("gone"); }, true), "video not found: gone");
    EXPECT_EQ(runtime_error_of([] { video_read("bad"); }, true), "3 error");
}

TEST_F(MediaCalls, RecordingIdsAreFiveDigitsOrRefused) {
    struct Case {
        Json data;
        std::string result;  // the id, or the error text
        bool ok;
    } cases[] = {
        {{{"rec_id", "  00042 "}}, "00042", true},
        {{{"rec_id", 12345}}, "12345", true},
        {{{"rec_id", "   "}}, "backend returned an empty rec_id", false},
        {{{"rec_id", 0}}, "backend returned an empty rec_id", false},
        {Json::object(), "backend returned an empty rec_id", false},
        {nullptr, "invalid recording allocate response", false},
        {Json::array({"00001"}), "invalid recording allocate response", false},
        // The id becomes a directory name: nothing but its documented form.
        {{{"rec_id", "../../x"}}, "invalid recording allocate response", false},
        {{{"rec_id", "0042"}}, "invalid recording allocate response", false},
        {{{"rec_id", "000421"}}, "invalid recording allocate response", false},
        {{{"rec_id", "0004a"}}, "invalid recording allocate response", false},
        {{{"rec_id", "٠٠٠٤٢"}}, "invalid recording allocate response", false},
        {{{"rec_id", 42}}, "invalid recording allocate response", false},
        {{{"rec_id", true}}, "invalid recording allocate response", false},
    };
    std::vector<Reply> replies;
    for (const auto& c : cases) replies.push_back(Reply::envelope(c.data));
    fake.on("POST", "/api/v1/recording/allocate_id", replies);
    fake.start();
    for (const auto& c : cases) {
        if (c.ok) EXPECT_EQ(recording_allocate_id(), c.result) << c.data.dump();
        else EXPECT_EQ(runtime_error_of([] { recording_allocate_id(); }), c.result) << c.data.dump();
    }
    const Recorded r = fake.requests().front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(sent(r).dump(), "{}");
}

TEST_F(MediaCalls, Transcription) {
    fake.on("POST", "/api/v1/audio/transcribe",
            {Reply::envelope({{"segments", Json::array({{{"start", 0.0}, {"text", "hi"}}})}, {"duration", 1.5},
                              {"language", "en"}}),
             Reply::envelope({{"error", "too long"}, {"segments", Json::array()}}), Reply::envelope("text"),
             Reply::with_status(500)});
    fake.start();
    Json ok = audio_transcribe("https://files/a.wav", "");
    EXPECT_EQ(ok.dump(), R"({"segments":[{"start":0.0,"text":"hi"}],"duration":1.5,"language":"en","error":null})");
    EXPECT_EQ(sent(fake.requests().back()).dump(), R"({"audio_url":"https://files/a.wav","language":"auto"})");

    EXPECT_EQ(audio_transcribe("u", "zh").dump(), R"({"error":"too long","segments":[]})");
    EXPECT_EQ(sent(fake.requests().back()).dump(), R"({"audio_url":"u","language":"zh"})");

    EXPECT_EQ(audio_transcribe("u").dump(),
              R"({"segments":[],"duration":0.0,"language":"","error":"invalid_response"})");

    // A back-end failure is raised, not folded into the fallback object.
    EXPECT_EQ(runtime_error_of([] { audio_transcribe("u"); }, true), "500 error");

    // Any other failure on the way is the "upstream_failed" fallback.
    net_hooks().encrypt_body = [](const Json&) -> Json { throw std::invalid_argument("AES-256-GCM key must be 32 bytes (64 hex chars)"); };
    EXPECT_EQ(audio_transcribe("u").dump(),
              R"j({"segments":[],"duration":0.0,"language":"","error":"upstream_failed: invalid_argument('AES-256-GCM key must be 32 bytes (64 hex chars)')"})j");
}
