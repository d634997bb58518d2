// Image references: encoding, data URIs, uploads by name, and the bounded
// byte cache.
#include "turn_fixtures.h"

#include "app/agents/image_refs.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <cstdlib>
#include <fstream>

namespace zephra::test {
namespace {

using namespace agents;

QImage decode(const std::string& bytes) {
    QImage img;
    img.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
    return img;
}

std::string unb64(const std::string& b64) {
    const QByteArray d = QByteArray::fromBase64(QByteArray::fromStdString(b64));
    return d.toStdString();
}

struct Upload {
    std::string bytes, filename, content_type;
};

class ImageRefs : public ::testing::Test {
protected:
    void SetUp() override {
        image_ref_hooks().upload_file = [this](const std::string& b, const std::string& f, const std::string& t) {
            uploads.push_back({b, f, t});
            return "https://files.example/" + f;
        };
        image_ref_hooks().http_get = [this](const std::string& url, double) -> std::pair<int, std::string> {
            gets.push_back(url);
            if (url.find("missing") != std::string::npos) return {404, "nope"};
            return {200, "bytes of " + url};
        };
        clear_image_cache();
    }
    void TearDown() override {
        reset_image_ref_hooks();
        clear_image_cache();
        ::unsetenv("OVIK_INLINE_IMAGES");
    }
    std::vector<Upload> uploads;
    std::vector<std::string> gets;
};

TEST_F(ImageRefs, UploadFormatFollowsTheNameSuffix) {
    const std::string png = make_png(8, 6, /*alpha=*/true);
    struct Case {
        std::string name, content_type, format;
    };
    const std::vector<Case> cases = {
        {"shot.PNG", "image/png", "png"},      {"a.jpg", "image/jpeg", "jpeg"}, {"a.JPEG", "image/jpeg", "jpeg"},
        {"anim.gif", "image/webp", "webp"},    {"noext", "image/webp", "webp"}, {"x.webp", "image/webp", "webp"},
    };
    for (const auto& c : cases) {
        uploads.clear();
        const std::string url = upload_image_bytes(png, c.name);
        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(url, "https://files.example/" + c.name);
        EXPECT_EQ(uploads[0].filename, c.name);
        EXPECT_EQ(uploads[0].content_type, c.content_type) << c.name;
        const QImage img = decode(uploads[0].bytes);
        ASSERT_FALSE(img.isNull()) << c.name;
        EXPECT_EQ(img.width(), 8);
        EXPECT_FALSE(img.hasAlphaChannel()) << c.name;  // RGB in every output
    }
}

TEST_F(ImageRefs, InlineSwitchChoosesDataUriOrUpload) {
    const std::string png = make_png(4, 4);
    const std::string ref = image_ref_from_bytes(png);
    ASSERT_EQ(ref.rfind("data:image/webp;base64,", 0), 0u);
    const QImage img = decode(unb64(ref.substr(23)));
    EXPECT_EQ(img.width(), 4);
    EXPECT_TRUE(uploads.empty());

    ::setenv("OVIK_INLINE_IMAGES", "0", 1);
    const std::string b64 = QByteArray::fromStdString(png).toBase64().toStdString();
    EXPECT_EQ(image_ref_from_b64(b64), "https://files.example/screenshot.webp");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].content_type, "image/webp");
}

TEST_F(ImageRefs, FetchAndPeekWithoutNetworkForNonUrls) {
    struct Case {
        std::optional<std::string> ref;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"ftp://x", std::nullopt},
        {"data:image/png,abc", std::nullopt},
        {"data:image/png;base64,aGk=", "hi"},
        {"data:image/png;base64,a G\nk=", "hi"},
        {"data:image/png;base64,aGk", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fetch_image_bytes(c.ref), c.bytes) << c.ref.value_or("<none>");
        EXPECT_EQ(peek_image_bytes(c.ref), c.bytes) << c.ref.value_or("<none>");
    }
    EXPECT_TRUE(gets.empty());
}

TEST_F(ImageRefs, CacheHoldsTheNewest256InInsertionOrder) {
    EXPECT_EQ(peek_image_bytes("https://h/0"), std::nullopt);
    for (int i = 0; i < 256; ++i) fetch_image_bytes("https://h/" + std::to_string(i));
    EXPECT_EQ(gets.size(), 256u);
    // A read does not refresh an entry.
    EXPECT_EQ(fetch_image_bytes("https://h/0"), "bytes of https://h/0");
    EXPECT_EQ(gets.size(), 256u);
    fetch_image_bytes("https://h/256");
    EXPECT_EQ(peek_image_bytes("https://h/0"), std::nullopt);
    EXPECT_EQ(peek_image_bytes("https://h/1"), "bytes of https://h/1");
    EXPECT_EQ(peek_image_bytes("https://h/256"), "bytes of https://h/256");
}

TEST_F(ImageRefs, ErrorStatusAndNetworkFailureGiveNothingAndAreNotCached) {
    EXPECT_EQ(fetch_image_bytes("https://h/missing"), std::nullopt);
    EXPECT_EQ(peek_image_bytes("https://h/missing"), std::nullopt);
    EXPECT_EQ(fetch_image_bytes("https://h/missing"), std::nullopt);
    EXPECT_EQ(gets.size(), 2u);
    image_ref_hooks().http_get = [](const std::string&, double) -> std::pair<int, std::string> {
        throw std::runtime_error("connection refused");
    };
    EXPECT_EQ(fetch_image_bytes("https://h/down"), std::nullopt);
}

TEST_F(ImageRefs, AudioIsUploadedUnchanged) {
    const auto dir = std::filesystem::temp_directory_path() / "zephra_audio_test";
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "narration.wav", std::ios::binary) << std::string("RIFF\0\1\2", 7);
    }
    EXPECT_EQ(upload_audio_file(dir / "narration.wav"), "https://files.example/narration.wav");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].bytes, std::string("RIFF\0\1\2", 7));
    EXPECT_EQ(uploads[0].content_type, "audio/wav");
    std::filesystem::remove_all(dir);
}

TEST_F(ImageRefs, UndecodableBytesAreRefused) {
    EXPECT_THROW(upload_image_bytes("not an image"), std::invalid_argument);
    EXPECT_TRUE(uploads.empty());
}

}  // namespace
}  // namespace zephra::test
