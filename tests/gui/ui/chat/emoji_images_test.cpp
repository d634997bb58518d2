// Colour emoji in a reply are drawn from images made once per emoji: they
// still show (in colour, where the link or the text had them), Copy gives
// them back as written, and no name of the images' scheme makes the row
// draw anything but an emoji.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QVBoxLayout>
#include <QWidget>

#include "gui/ui/chat/scrolled_reply_row.h"
#include "support/event_wait.h"
#include "ui/chat/document_label_p.h"
#include "ui/chat/message_widget.h"
#include "ui/chat/reply_render/emoji_images.h"

using namespace zephra::ui;

namespace {

QString u8(const char* s) { return QString::fromUtf8(s); }

// The emoji images of a document, by the emoji they stand for, in order.
QStringList emoji_images_of(const QTextDocument& doc) {
    QStringList out;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (!f.charFormat().isImageFormat()) continue;
            const QString emoji = emoji_of_image_name(f.charFormat().toImageFormat().name());
            for (int i = 0; i < f.length(); ++i) out << emoji;
        }
    return out;
}

// Pixels of strong colour (the emoji font's pictures; the reply's text is
// grey or blue-grey): how many in `image`.
int colourful_pixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.hsvSaturation() > 150 && c.value() > 120) ++n;
        }
    return n;
}

}  // namespace

TEST(EmojiImages, WhatCountsAsAColourEmoji) {
    const struct {
        const char* text;
        bool colour;
    } cases[] = {
        {"\xF0\x9F\x98\x80", true},                                      // U+1F600
        {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", true},                      // a flag
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", true},  // a family
        {"1\xEF\xB8\x8F\xE2\x83\xA3", true},                             // keycap 1
        {"\xE2\x98\x80\xEF\xB8\x8F", true},                              // U+2600 U+FE0F
        {"\xE2\x98\x80", false},                                         // U+2600 as text
        {"a", false},
        {"\xE4\xB8\xAD", false},                                         // CJK
        {"\xF0\x9D\x90\x80", false},                                     // mathematical bold A
        {"\xF0\xA0\x80\x80", false},                                     // CJK extension B
        {"e\xCC\x81", false},                                            // e and its accent
    };
    for (const auto& c : cases) EXPECT_EQ(is_colour_emoji(u8(c.text)), c.colour) << c.text;
}

// The images' names come from the row's own document, yet a document
// answers whatever its text names: only an emoji written so is drawn.
TEST(EmojiImages, OnlyAnEmojiWrittenInTheSchemeIsDrawn) {
    const struct {
        const char* name;
        const char* emoji;  // empty: refused
    } cases[] = {
        {"zephra-emoji:1f600", "\xF0\x9F\x98\x80"},
        {"zephra-emoji:1f1ef-1f1f5;px16", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"},
        {"zephra-emoji:1f600;pt10.5", "\xF0\x9F\x98\x80"},
        {"zephra-emoji:", ""},
        {"zephra-emoji:41", ""},                 // a letter
        {"zephra-emoji:d83d", ""},               // half of a pair
        {"zephra-emoji:110000", ""},             // past Unicode
        {"zephra-emoji:1f600;px0", ""},
        {"zephra-emoji:1f600;px99999", ""},
        {"zephra-emoji:1f600;em2", ""},
        {"zephra-emoji:xyz", ""},
        {"zephra-emoji:/etc/passwd", ""},
        {"file:///dev/zero", ""},
        {"/dev/zero", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(emoji_of_image_name(QString::fromUtf8(c.name)), u8(c.emoji)) << c.name;
    QString many = "zephra-emoji:1f468";
    for (int i = 0; i < 40; ++i) many += "-200d-1f468";
    EXPECT_EQ(emoji_of_image_name(many), QString());
}

// A reply's emoji in text, a heading, a link, a table and code become
// images, drawn in colour; Copy (of the whole and of a selection) gives the
// text as written; a link's emoji still opens the link.
TEST(EmojiImages, AReplysEmojiShowAsImagesAndCopyAsWritten) {
    const QString text = u8("# Trip \xE2\x9C\x88\xEF\xB8\x8F to \xF0\x9F\x87\xAF\xF0\x9F\x87\xB5\n\n"
                            "Pack \xF0\x9F\xA7\xB3 and a [map \xF0\x9F\x97\xBA\xEF\xB8\x8F](https://example.com/map), "
                            "keycap 1\xEF\xB8\x8F\xE2\x83\xA3, family "
                            "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7, "
                            "sun \xE2\x98\x80 as text.\n\n"
                            "| who | mood |\n|---|---|\n| me | \xF0\x9F\x98\x8E |\n\n"
                            "`code \xF0\x9F\x90\x8D`\n");
    ScrolledReplyRow row(text);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row.host));
    auto* label = static_cast<_DocumentLabel*>(row.bubble->body_label);
    const QTextDocument* doc = label->document();
    ASSERT_NE(doc, nullptr);
    const QStringList images = emoji_images_of(*doc);
    EXPECT_EQ(images, (QStringList{u8("\xE2\x9C\x88\xEF\xB8\x8F"), u8("\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"),
                                   u8("\xF0\x9F\xA7\xB3"), u8("\xF0\x9F\x97\xBA\xEF\xB8\x8F"),
                                   u8("1\xEF\xB8\x8F\xE2\x83\xA3"),
                                   u8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"),
                                   u8("\xF0\x9F\x98\x8E"), u8("\xF0\x9F\x90\x8D")}));
    // No colour emoji is left to Qt's glyphs; the plain sun stays text.
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
        EXPECT_FALSE(block.text().contains(QChar(0xD83C)) || block.text().contains(QChar(0xD83D)))
            << block.text().toStdString();
    const QString copied = label->copy_text();
    for (const QString& emoji : images) EXPECT_TRUE(copied.contains(emoji)) << emoji.toStdString();
    EXPECT_TRUE(copied.contains(u8("Trip \xE2\x9C\x88\xEF\xB8\x8F to \xF0\x9F\x87\xAF\xF0\x9F\x87\xB5")));
    EXPECT_TRUE(copied.contains(u8("sun \xE2\x98\x80 as text.")));
    EXPECT_FALSE(copied.contains(QChar::ObjectReplacementCharacter));

    // The link's emoji keeps the link; the heading's emoji is drawn at the
    // heading's size, larger than the text's.
    int map_at = -1, heading_height = 0, text_height = 0;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (!f.isImageFormat()) continue;
            const QString name = f.toImageFormat().name();
            const QImage image = doc->resource(QTextDocument::ImageResource, QUrl(name)).value<QImage>();
            const int h = qRound(image.height() / image.devicePixelRatio());
            if (name.startsWith("zephra-emoji:1f5fa")) {
                map_at = it.fragment().position();
                EXPECT_EQ(f.anchorHref(), "https://example.com/map");
            }
            if (name.startsWith("zephra-emoji:2708")) heading_height = h;
            if (name.startsWith("zephra-emoji:1f9f3")) text_height = h;
        }
    ASSERT_GE(map_at, 0);
    EXPECT_GT(heading_height, text_height);
    EXPECT_GT(text_height, 5);

    // Drawn in colour.
    EXPECT_GT(colourful_pixels(label->grab().toImage()), 50);
}

// A streamed reply of thousands of flags: its pieces and its final render
// (prepared on the pool, laid out here) hold images, never Qt's colour
// glyphs, and Copy gives every flag back.
TEST(EmojiImages, AStreamedRunOfFlagsEndsAsImages) {
    QString flags;
    for (int i = 0; i < 3000; ++i) flags += QString::fromUcs4(U"\U0001F1E6\U0001F1E8");
    ScrolledReplyRow row;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row.host));
    MessageBubble* b = row.bubble;
    for (qsizetype at = 0; at < flags.size(); at += 400) {
        b->append_stream_text(flags.mid(at, 400));
        ASSERT_TRUE(wait_until([&] { return !b->redraw_pending(); }, 20000));
    }
    int streamed_images = 0;
    for (QLabel* l : b->stream_labels()) {
        const QTextDocument* d = static_cast<_DocumentLabel*>(l)->document();
        ASSERT_NE(d, nullptr);
        streamed_images += static_cast<int>(emoji_images_of(*d).size());
        EXPECT_EQ(text_with_emoji(*d).remove(QChar(0x200B)).trimmed().size() % 4, 0);
    }
    EXPECT_GE(streamed_images, 3000 - 100);
    b->finalize_markdown_render();
    ASSERT_TRUE(wait_until([&] { return !b->final_render_pending(); }, 60000));
    auto* label = static_cast<_DocumentLabel*>(b->body_label);
    ASSERT_NE(label->document(), nullptr);
    EXPECT_EQ(emoji_images_of(*label->document()).size(), 3000);
    EXPECT_EQ(label->copy_text().remove(QChar(0x200B)).trimmed(), flags);
    ASSERT_TRUE(wait_until([&] { return label->isVisible() && label->height() > 100; }, 5000));
    EXPECT_GT(colourful_pixels(label->grab(QRect(0, 0, label->width(), 200)).toImage()), 200);
}
