// Image references in upload form: the re-encoded image goes to the back
// end's upload endpoint through the request engine, and a failed upload
// reaches the caller instead of becoming a reference.
#include "ovik_fixture.h"

#include "app/agents/agent_base.h"
#include "app/agents/agent_base_p.h"
#include "app/agents/image_refs.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <cstdlib>

using namespace zephra;
using namespace zephra::test;
using namespace zephra::agents;

namespace {

std::string png_bytes(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(QColor(10, 200, 30, 128));  // with alpha: every upload drops it
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return out.toStdString();
}

QImage decode(const std::string& bytes) {
    QImage img;
    img.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
    return img;
}

struct ImageUpload : UploadFixture {
    void SetUp() override {
        UploadFixture::SetUp();
        reset_image_ref_hooks();
        ::setenv("OVIK_INLINE_IMAGES", "0", 1);
    }
    void TearDown() override {
        ::unsetenv("OVIK_INLINE_IMAGES");
        UploadFixture::TearDown();
    }
};

TEST_F(ImageUpload, ScreenshotIsUploadedAsWebPAndItsUrlIsTheReference) {
    upload_fake.on("POST", "/api/v1/file/upload", {Reply::envelope({{"url", "https://cdn/s/1.webp"}})});
    upload_fake.start();
    route_uploads_to(upload_fake.url());
    const std::string b64 = QByteArray::fromStdString(png_bytes(64, 36)).toBase64().toStdString();

    ::testing::internal::CaptureStdout();
    const std::string ref = _upload_screenshot(b64);
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ref, "https://cdn/s/1.webp");
    EXPECT_NE(console.find("[Screenshot] Uploaded: https://cdn/s/1.webp"), std::string::npos) << console;

    ASSERT_EQ(upload_fake.requests().size(), 1u);
    const Recorded r = upload_fake.requests().front();
    EXPECT_EQ(r.path, "/api/v1/file/upload");
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].name, "file");
    EXPECT_EQ(r.files[0].filename, "screenshot.webp");
    EXPECT_EQ(r.files[0].content_type, "image/webp");
    const std::string& content = r.files[0].content;
    ASSERT_GE(content.size(), 12u);
    EXPECT_EQ(content.substr(0, 4), "RIFF");
    EXPECT_EQ(content.substr(8, 4), "WEBP");
    const QImage img = decode(content);
    EXPECT_EQ(img.size(), QSize(64, 36));
    EXPECT_FALSE(img.hasAlphaChannel());
    EXPECT_TRUE(fake.requests().empty());  // nothing went to the API base
}

TEST_F(ImageUpload, NameDecidesTheFormatAndAudioGoesUnchanged) {
    upload_fake.on("POST", "/api/v1/file/upload", [](const Recorded& r) {
        return Reply::envelope({{"url", "https://cdn/" + r.files.at(0).filename}});
    });
    upload_fake.start();
    route_uploads_to(upload_fake.url());
    const std::string png = png_bytes(8, 8);
    struct Case {
        std::string name, type, magic;
    };
    const std::vector<Case> cases = {
        {"shot.PNG", "image/png", "\x89PNG"},
        {"photo.jpg", "image/jpeg", "\xFF\xD8\xFF"},
        {"anim.gif", "image/webp", "RIFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(upload_image_bytes(png, c.name), "https://cdn/" + c.name);
    const std::string wav("RIFF\0\0\0\0WAVEfmt ", 16);
    EXPECT_EQ(upload_audio_bytes(wav, "narration.wav"), "https://cdn/narration.wav");

    const auto reqs = upload_fake.requests();
    ASSERT_EQ(reqs.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& f = reqs[i].files.at(0);
        EXPECT_EQ(f.filename, cases[i].name);
        EXPECT_EQ(f.content_type, cases[i].type) << cases[i].name;
        EXPECT_EQ(f.content.substr(0, cases[i].magic.size()), cases[i].magic) << cases[i].name;
        EXPECT_EQ(decode(f.content).size(), QSize(8, 8)) << cases[i].name;
    }
    EXPECT_EQ(reqs.back().files.at(0).content, wav);
    EXPECT_EQ(reqs.back().files.at(0).content_type, "audio/wav");
}

TEST_F(ImageUpload, AFailedUploadReachesTheCaller) {
    upload_fake.on("POST", "/api/v1/file/upload",
                   {Reply::with_status(413), Reply::envelope({{"url", ""}}), Reply::envelope(Json::object())});
    upload_fake.start();
    route_uploads_to(upload_fake.url());
    const std::string png = png_bytes(8, 8);
    const std::string b64 = QByteArray::fromStdString(png).toBase64().toStdString();

    // No reference (empty, inline or otherwise) stands in for a failed upload.
    EXPECT_EQ(runtime_error_of([&] { image_ref_from_b64(b64); }, true), "413 error");
    EXPECT_EQ(runtime_error_of([&] { image_ref_from_bytes(png); }), "upload response missing url");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(runtime_error_of([&] { _upload_screenshot(b64); }), "upload response missing url");
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("[Screenshot]"), std::string::npos) << console;
    EXPECT_EQ(upload_fake.count("/api/v1/file/upload"), 3u);
}

}  // namespace
