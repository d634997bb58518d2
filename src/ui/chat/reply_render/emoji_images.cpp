// Colour emoji drawn from images made once per emoji and font.
#include "ui/chat/reply_render/emoji_images.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QThread>

#include <cmath>
#include <utility>

namespace zephra::ui {

namespace {

// An emoji sequence longer than this (a family of several people with skin
// tones is a dozen code points) is no emoji anyone writes.
constexpr int kMaxEmojiCodePoints = 16;
// Pictures kept between uses; past it the cache starts again.
constexpr int kMaxCachedImages = 4096;

bool is_pictograph(char32_t c) {
    return (c >= 0x1F1E6 && c <= 0x1F1FF)      // regional indicators (flags)
           || (c >= 0x1F300 && c <= 0x1F5FF)   // symbols and pictographs
           || (c >= 0x1F600 && c <= 0x1F64F)   // emoticons
           || (c >= 0x1F680 && c <= 0x1F6FF)   // transport and map
           || (c >= 0x1F7E0 && c <= 0x1F7FF)   // coloured circles and squares
           || (c >= 0x1F900 && c <= 0x1F9FF)   // supplemental symbols and pictographs
           || (c >= 0x1FA70 && c <= 0x1FAFF);  // symbols and pictographs extended-A
}

QString image_prefix() { return QString::fromLatin1(kEmojiImageScheme) + QLatin1Char(':'); }

// "zephra-emoji:1f1e6-1f1e8;px16" for the flag of those two indicators in
// a 16-pixel font ("pt10.5" for a size in points); no size: the document's.
QString image_name(QStringView emoji, const QString& size) {
    QString name = image_prefix();
    bool first = true;
    for (const char32_t c : emoji.toUcs4()) {
        if (!first) name += QLatin1Char('-');
        name += QString::number(static_cast<uint>(c), 16);
        first = false;
    }
    if (!size.isEmpty()) name += QLatin1Char(';') + size;
    return name;
}

// The size of the text in `format` (a format of a document: its font is
// resolved against the document's, headings' steps included), as written
// in an image name.
QString size_of(const QTextCharFormat& format) {
    const QFont font = format.font();
    if (font.pixelSize() > 0) return QStringLiteral("px") + QString::number(font.pixelSize());
    if (font.pointSizeF() > 0) return QStringLiteral("pt") + QString::number(font.pointSizeF(), 'g', 4);
    return QString();
}

bool might_hold_emoji(QStringView text) {
    for (const QChar c : text)
        if (c.isSurrogate() || c.unicode() == 0xFE0F || c.unicode() == 0x20E3) return true;
    return false;
}

}  // namespace

bool is_colour_emoji(QStringView cluster) {
    if (cluster.isEmpty()) return false;
    const QList<uint> points = cluster.toUcs4();
    if (points.isEmpty() || points.size() > kMaxEmojiCodePoints) return false;
    if (is_pictograph(points.front())) return true;
    // A symbol asking for emoji presentation, or a keycap ("1" U+FE0F U+20E3).
    if (points.size() < 2 || points.front() < 0x20 || QChar::isSpace(points.front())) return false;
    return points.contains(0xFE0F) || points.contains(0x20E3);
}

void emoji_as_images(QTextDocument& doc) {
    if (!might_hold_emoji(doc.toRawText())) return;
    QTextCursor edit(&doc);
    edit.beginEditBlock();
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        if (!might_hold_emoji(text)) continue;
        QList<std::pair<int, int>> found;  // (start, length) in the block
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
        qsizetype start = 0;
        for (qsizetype end = graphemes.toNextBoundary(); end > 0; end = graphemes.toNextBoundary()) {
            if (is_colour_emoji(QStringView(text).mid(start, end - start)))
                found << std::pair<int, int>(int(start), int(end - start));
            start = end;
        }
        // From the end, so that the places still to change keep their positions.
        const int at = block.position();
        for (auto it = found.crbegin(); it != found.crend(); ++it) {
            edit.setPosition(at + it->first + 1);
            const QTextCharFormat format = edit.charFormat();
            QTextImageFormat image;
            image.merge(format);
            image.setObjectType(QTextFormat::ImageObject);
            image.setName(image_name(QStringView(text).mid(it->first, it->second), size_of(format)));
            edit.setPosition(at + it->first);
            edit.setPosition(at + it->first + it->second, QTextCursor::KeepAnchor);
            edit.insertText(QString(QChar::ObjectReplacementCharacter), image);
        }
    }
    edit.endEditBlock();
}

QString emoji_of_image_name(const QString& name, QFont* font) {
    const QString prefix = image_prefix();
    if (!name.startsWith(prefix)) return QString();
    QStringView hex = QStringView(name).mid(prefix.size());
    const qsizetype semicolon = hex.indexOf(QLatin1Char(';'));
    if (semicolon >= 0) {
        const QStringView size = hex.mid(semicolon + 1);
        hex = hex.left(semicolon);
        bool ok = false;
        const double value = size.size() > 2 && size.size() < 10 ? size.mid(2).toDouble(&ok) : 0;
        if (!ok || value <= 0 || value > 512) return QString();
        if (size.startsWith(QLatin1String("px"))) {
            if (font) font->setPixelSize(static_cast<int>(value));
        } else if (size.startsWith(QLatin1String("pt"))) {
            if (font) font->setPointSizeF(value);
        } else {
            return QString();
        }
    }
    if (hex.isEmpty() || hex.size() > kMaxEmojiCodePoints * 7) return QString();
    QList<char32_t> points;
    for (const QStringView part : hex.split(QLatin1Char('-'))) {
        bool ok = false;
        const uint c = part.size() <= 6 ? part.toUInt(&ok, 16) : 0;
        if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return QString();
        points << static_cast<char32_t>(c);
    }
    const QString emoji = QString::fromUcs4(points.constData(), points.size());
    return is_colour_emoji(emoji) ? emoji : QString();
}

QImage emoji_image(const QString& emoji, const QFont& font) {
    static const QImage blank = [] {
        QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        return image;
    }();
    // Fonts belong to the thread that uses them: pictures are made on the
    // GUI thread only, where every row is laid out and painted.
    const QCoreApplication* app = QCoreApplication::instance();
    if (emoji.isEmpty() || !app || QThread::currentThread() != app->thread()) return blank;
    const qreal ratio = std::max<qreal>(1.0, qGuiApp ? qGuiApp->devicePixelRatio() : 1.0);
    static QHash<QString, QImage> cache;
    const QString key = emoji + QLatin1Char('\n') + font.families().join(QLatin1Char(',')) + QLatin1Char('\n') +
                        QString::number(font.pixelSize()) + QLatin1Char('/') + QString::number(font.pointSizeF()) +
                        QLatin1Char('/') + QString::number(ratio);
    const auto known = cache.constFind(key);
    if (known != cache.constEnd()) return *known;

    // The picture stands on the baseline as an image does, no taller than
    // the font's ascent (so the line keeps its height): the emoji a little
    // smaller than its glyph, whose foot would reach below the baseline.
    const QFontMetricsF metrics(font);
    const QRectF ink = metrics.tightBoundingRect(emoji);
    const qreal ascent = std::max<qreal>(1.0, metrics.ascent());
    const qreal scale = ink.height() > ascent ? ascent / ink.height() : 1.0;
    const qreal width = std::max<qreal>(1.0, metrics.horizontalAdvance(emoji) * scale);
    QImage image(QSize(static_cast<int>(std::ceil(width * ratio)), static_cast<int>(std::ceil(ascent * ratio))),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.translate(0, ascent);
        painter.scale(scale, scale);
        painter.setFont(font);
        painter.setPen(QColor(0x2c, 0x3e, 0x50));  // the reply text's colour, for a font without colour
        painter.drawText(QPointF(0, ink.bottom() > 0 ? -ink.bottom() : 0), emoji);
    }
    if (cache.size() >= kMaxCachedImages) cache.clear();
    cache.insert(key, image);
    return image;
}

QString text_with_emoji(const QTextDocument& doc, int from, int to) {
    if (to < 0) to = doc.characterCount() - 1;
    QString out;
    for (QTextBlock block = doc.findBlock(from); block.isValid() && block.position() <= to; block = block.next()) {
        if (block.position() > from) out += QLatin1Char('\n');
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const int start = std::max(from, fragment.position());
            const int end = std::min(to, fragment.position() + fragment.length());
            if (start >= end) continue;
            const QString emoji = fragment.charFormat().isImageFormat()
                                      ? emoji_of_image_name(fragment.charFormat().toImageFormat().name())
                                      : QString();
            if (!emoji.isEmpty()) {
                out += emoji.repeated(end - start);
            } else {
                out += fragment.text().mid(start - fragment.position(), end - start);
            }
        }
    }
    // As Qt's own plain text: no-break spaces and line separators as plain ones.
    out.replace(QChar::Nbsp, QLatin1Char(' '));
    out.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return out;
}

}  // namespace zephra::ui
