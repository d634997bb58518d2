#include "ovik_fixture.h"

using namespace zephra;
using namespace zephra::backend;
using namespace zephra::test;

namespace {

struct Upload : UploadFixture {};

}  // namespace

TEST_F(Upload, MultipartPartGoesToTheMappedBaseWhileOtherCallsStayPut) {
    upload_fake.on("POST", "/api/v1/file/upload", {Reply::envelope({{"url", "https://cdn/x.png"}})});
    upload_fake.start();
    fake.on("POST", "/api/v1/memory/read", {Reply::envelope({{"found", false}})});
    fake.start();
    route_uploads_to(upload_fake.url() + "/");

    const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
    EXPECT_EQ(upload_file(bytes, "shot.png", "image/png"), "https://cdn/x.png");
    EXPECT_FALSE(memory_read("p", "t").has_value());

    ASSERT_EQ(upload_fake.requests().size(), 1u);
    const Recorded r = upload_fake.requests().front();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/file/upload");
    EXPECT_TRUE(r.query.empty());
    EXPECT_EQ(r.header("content-type").rfind("multipart/form-data; boundary=", 0), 0u) << r.header("content-type");
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    EXPECT_FALSE(r.header("agent-server-version").empty());
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].name, "file");
    EXPECT_EQ(r.files[0].filename, "shot.png");
    EXPECT_EQ(r.files[0].content_type, "image/png");
    EXPECT_EQ(r.files[0].content, bytes);

    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests().front().path, "/api/v1/memory/read");
}

TEST_F(Upload, DefaultNameAndTypeAndTheBaseAskedAtEveryCall) {
    upload_fake.on("POST", "/api/v1/file/upload", {Reply::envelope({{"url", "https://cdn/1.jpeg"}})});
    upload_fake.start();
    FakeBackend second;
    second.on("POST", "/api/v1/file/upload", {Reply::envelope({{"url", "https://cdn/2.jpeg"}})});
    second.start();

    route_uploads_to(upload_fake.url());
    EXPECT_EQ(upload_file("jpeg bytes"), "https://cdn/1.jpeg");
    const Recorded r = upload_fake.requests().front();
    EXPECT_EQ(r.files.at(0).filename, "image.jpeg");
    EXPECT_EQ(r.files.at(0).content_type, "image/jpeg");

    route_uploads_to(second.url());
    EXPECT_EQ(upload_file("jpeg bytes"), "https://cdn/2.jpeg");
    EXPECT_EQ(second.count("/api/v1/file/upload"), 1u);
}

TEST_F(Upload, AReplyWithoutAUrlIsAnError) {
    upload_fake.on("POST", "/api/v1/file/upload",
                   {Reply::envelope(Json::object()), Reply::envelope({{"url", ""}}), Reply::envelope({{"url", nullptr}}),
                    Reply::envelope(nullptr), Reply::envelope(Json::array({"https://cdn/x"})), Reply::with_status(413)});
    upload_fake.start();
    route_uploads_to(upload_fake.url());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(runtime_error_of([] { upload_file("b"); }), "upload response missing url") << i;
    EXPECT_EQ(runtime_error_of([] { upload_file("b"); }, true), "413 error");
}
