// The image work behind screenshots: Lanczos resize, pointer arrow, PNG, base64.
#include "app/tools/desktop/desk_image.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <random>

namespace zephra::test {
namespace {

namespace img = tools::desk_image;

QImage noisy(int w, int h, QImage::Format f, unsigned seed = 7) {
    QImage im(w, h, f);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) im.setPixel(x, y, qRgb(rng() % 256, (x * 3 + y) % 256, (x / 7 * 40) % 256));
    return im;
}

TEST(LanczosResize, KeepsFlatColourExactlyAndHitsTheTargetSize) {
    for (auto f : {QImage::Format_RGB32, QImage::Format_RGB888}) {
        QImage src(640, 360, f);
        src.fill(QColor(12, 200, 77));
        for (auto [w, h] : {std::pair{1280, 720}, {320, 180}, {640, 100}, {213, 360}, {1, 1}}) {
            const QImage out = img::resize_lanczos3(src, w, h);
            ASSERT_EQ(out.size(), QSize(w, h));
            ASSERT_EQ(out.format(), QImage::Format_RGB888);
            for (QPoint p : {QPoint(0, 0), QPoint(w - 1, h - 1), QPoint(w / 2, h / 2)})
                EXPECT_EQ(out.pixel(p), qRgb(12, 200, 77)) << w << "x" << h;
        }
    }
}

TEST(LanczosResize, ReadsBothPixelLayoutsAlikeAndIgnoresTheThreadCount) {
    const QImage wide = noisy(301, 157, QImage::Format_RGB32);
    const QImage narrow = wide.convertToFormat(QImage::Format_RGB888);
    img::set_band_threads_for_tests(1);
    const QImage one = img::resize_lanczos3(wide, 200, 100);
    img::set_band_threads_for_tests(4);
    const QImage four = img::resize_lanczos3(wide, 200, 100);
    const QImage from888 = img::resize_lanczos3(narrow, 200, 100);
    img::set_band_threads_for_tests(0);
    EXPECT_EQ(one, four);
    EXPECT_EQ(one, from888);
}

TEST(LanczosResize, HalvingAStripedImageAveragesItsPairs) {
    // Columns alternate 0/200: halving gives about 100 inside.
    QImage src(400, 40, QImage::Format_RGB888);
    for (int x = 0; x < 400; ++x)
        for (int y = 0; y < 40; ++y) src.setPixel(x, y, x % 2 ? qRgb(200, 200, 200) : qRgb(0, 0, 0));
    const QImage out = img::resize_lanczos3(src, 200, 20);
    for (int x = 20; x < 180; x += 17) EXPECT_NEAR(qRed(out.pixel(x, 10)), 100, 2) << x;
}

TEST(LanczosResize, RefusesEmptyInputAndTargets) {
    EXPECT_THROW(img::resize_lanczos3(QImage(), 10, 10), std::invalid_argument);
    EXPECT_THROW(img::resize_lanczos3(noisy(10, 10, QImage::Format_RGB888), 0, 10), std::invalid_argument);
}

TEST(PointerArrow, PaintsTheOutlineAndBodyAtTheTip) {
    QImage im(200, 200, QImage::Format_RGB888);
    im.fill(QColor(0, 128, 0));
    img::draw_pointer_arrow(im, 100, 100);
    EXPECT_EQ(im.pixel(100, 100), qRgb(0, 0, 0));    // tip, on the outline
    EXPECT_EQ(im.pixel(101, 110), qRgb(255, 255, 255));  // inside the body
    EXPECT_EQ(im.pixel(113, 111), qRgb(0, 0, 0));    // right wing
    EXPECT_EQ(im.pixel(107, 119), qRgb(0, 0, 0));    // lower end of the tail
    EXPECT_EQ(im.pixel(99, 100), qRgb(0, 128, 0));
    EXPECT_EQ(im.pixel(114, 111), qRgb(0, 128, 0));
    const QImage once = im;
    img::draw_pointer_arrow(im, 100, 100);
    EXPECT_EQ(im, once);
}

TEST(PointerArrow, ClipsAtTheEdgesOnBothLayouts) {
    for (auto f : {QImage::Format_RGB888, QImage::Format_RGB32}) {
        QImage im(1280, 720, f);
        im.fill(QColor(0, 128, 0));
        img::draw_pointer_arrow(im, 1275, 715);
        EXPECT_EQ(im.pixel(1275, 715), qRgb(0, 0, 0));
        img::draw_pointer_arrow(im, -5, -5);
        EXPECT_EQ(im.pixel(0, 0), qRgb(255, 255, 255));  // (5, 5) of the arrow, inside its body
        EXPECT_EQ(im.pixel(0, 13), qRgb(0, 128, 0));     // (5, 18) lies outside it
        img::draw_pointer_arrow(im, 5000, -9000);  // nowhere near: nothing, no error
    }
}

TEST(Png, DecodesToTheSamePixelsForEverySizeAndThreadCount) {
    for (int threads : {1, 3}) {
        img::set_band_threads_for_tests(threads);
        for (auto [w, h] : {std::pair{1, 1}, {7, 3}, {333, 257}, {1280, 720}}) {
            const QImage src = noisy(w, h, QImage::Format_RGB888, static_cast<unsigned>(w));
            for (int level : {1, 4, 9}) {
                const std::string png = img::encode_png(src, level);
                QImage back;
                ASSERT_TRUE(back.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()),
                                              "PNG"))
                    << w << "x" << h << " level " << level;
                EXPECT_EQ(back.convertToFormat(QImage::Format_RGB888), src);
            }
        }
    }
    img::set_band_threads_for_tests(0);
}

TEST(Png, TakesThirtyTwoBitImages) {
    const QImage src = noisy(64, 48, QImage::Format_RGB32);
    const std::string png = img::encode_png(src);
    QImage back;
    ASSERT_TRUE(back.loadFromData(QByteArray::fromStdString(png), "PNG"));
    EXPECT_EQ(back.convertToFormat(QImage::Format_RGB888), src.convertToFormat(QImage::Format_RGB888));
}

TEST(Base64, MatchesTheStandardEncodingAtEveryPaddingLength) {
    std::mt19937 rng(3);
    for (int n : {0, 1, 2, 3, 4, 5, 6, 1000, 1001, 1002}) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        EXPECT_EQ(img::base64_encode(s), QByteArray::fromStdString(s).toBase64().toStdString()) << n;
    }
}

}  // namespace
}  // namespace zephra::test
