// Chinese text and the emoji of the step lines are drawn with real glyphs,
// not the empty box of a character no font has: the rows are built as the
// chat builds them, shown on the X display and grabbed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QRawFont>
#include <QTextLayout>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "ui/chat/chat_widget.h"
#include "ui/chat/message_widget.h"

using namespace zephra::ui;

namespace {

// A code point of the last private-use plane: no installed font draws it,
// so it shows the missing-glyph box.
const QString kNoGlyph = QString::fromUcs4(U"\U0010FFFD", 1);

struct Row {
    std::unique_ptr<QWidget> window;
    QLabel* label = nullptr;
};

Row shown(std::unique_ptr<QWidget> row, QLabel* label) {
    Row r;
    r.window = std::make_unique<QWidget>();
    auto* v = new QVBoxLayout(r.window.get());
    v->addWidget(row.release());
    r.window->resize(480, 160);
    r.window->show();
    QApplication::processEvents();
    r.label = label;
    return r;
}

// The chat's step line showing `text`.
Row step_line(const QString& text) {
    auto line = std::make_unique<_GuiActionLine>(text);
    QLabel* label = line->text_label();
    return shown(std::move(line), label);
}

Row message_row(const QString& role, const QString& text) {
    auto bubble = std::make_unique<MessageBubble>(role, text);
    QLabel* label = bubble->body_label;
    return shown(std::move(bubble), label);
}

// True when every glyph Qt lays out for `text` in `font`, fallback fonts
// included, is a real glyph of the font that draws it (glyph 0 is the
// missing-glyph box).
::testing::AssertionResult has_real_glyphs(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.isEmpty()) return ::testing::AssertionFailure() << "nothing laid out";
    for (const QGlyphRun& run : runs)
        for (const quint32 g : run.glyphIndexes())
            if (g == 0)
                return ::testing::AssertionFailure() << "no glyph in " << run.rawFont().familyName().toStdString();
    return ::testing::AssertionSuccess() << "drawn with " << runs.first().rawFont().familyName().toStdString();
}

}  // namespace

TEST(DrawnGlyphs, ChineseTextAndTheStepLineEmojiAreNotEmptyBoxes) {
    const QString desk = QString::fromUtf8("🖥");
    const QString zhong = QString::fromUtf8("中");
    const QString click_line = _format_screen_errand_line(QStringLiteral("click(left, 10, 20)"), false);
    ASSERT_EQ(click_line, QString::fromUtf8("🖥 click"));
    const struct {
        const char* where;
        std::function<Row(const QString&)> make;
        QString text;
        QString glyph;
    } cases[] = {
        {"step line", step_line, click_line, desk},
        {"step line of typed Chinese", step_line,
         _format_screen_errand_line(QString::fromUtf8("type(\"中文\")"), false), zhong},
        {"user message", [](const QString& t) { return message_row(QStringLiteral("user"), t); },
         QString::fromUtf8("中文消息"), zhong},
        {"assistant Markdown (explicit font families)",
         [](const QString& t) { return message_row(QStringLiteral("assistant"), t); },
         QString::fromUtf8("**中文** 回答"), zhong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        ASSERT_TRUE(c.text.contains(c.glyph));
        const Row real = c.make(c.text);
        QString boxed = c.text;
        boxed.replace(c.glyph, kNoGlyph);
        const Row box = c.make(boxed);
        ASSERT_NE(real.label, nullptr);
        ASSERT_TRUE(real.label->isVisible());
        // The detector itself: the reference character has no glyph.
        EXPECT_FALSE(has_real_glyphs(kNoGlyph, real.label->font()));
        EXPECT_TRUE(has_real_glyphs(c.glyph, real.label->font()));
        // Drawn on the display, the character differs from the box.
        const QImage drawn = real.label->grab().toImage();
        const QImage boxed_image = box.label->grab().toImage();
        ASSERT_FALSE(drawn.isNull());
        EXPECT_TRUE(drawn != boxed_image) << "drawn as the empty box of a missing glyph";
    }
    // The families the style sheets name ("Segoe UI", "Microsoft YaHei",
    // sans-serif) fall back to fonts that have both characters.
    QFont named;
    named.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Microsoft YaHei"), QStringLiteral("sans-serif")});
    named.setPixelSize(14);
    EXPECT_TRUE(has_real_glyphs(zhong, named));
    EXPECT_TRUE(has_real_glyphs(desk, named));
}
