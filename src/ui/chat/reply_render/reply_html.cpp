#include "ui/chat/reply_render/reply_html.h"

#include "ui/chat/reply_render/emoji_images.h"

#include <QHash>
#include <QImage>
#include <QRegularExpression>

#include <vector>

#include "ui/chat/reply_render/markdown_bounds.h"

namespace zephra::ui {

namespace {

const QChar kShownAsText(0x200B);

bool is_letter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}
bool is_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
bool is_blank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }
bool is_line_end(QChar c) { return c == QLatin1Char('\n') || c == QLatin1Char('\r'); }
// What may stand before a block's first character on its line: indentation,
// quote markers, list markers.
bool is_container_mark(QChar c) {
    return is_blank(c) || is_digit(c) || QStringView(u">-*+.)").contains(c);
}

// The inline tags a reply keeps, without attributes.
bool is_kept_inline(QStringView name) {
    static const char* const kept[] = {"b", "i", "em", "strong", "u", "s", "sub", "sup", "kbd", "code", "small"};
    for (const char* k : kept)
        if (name.compare(QLatin1StringView(k), Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Whether Qt's reader could take the "<" at `i` for the start of HTML: a
// tag, a closing tag, a comment, a declaration or a processing instruction.
// Anything else there (an autolink, "a < b") is text to it already.
bool may_start_html(const QString& s, qsizetype i) {
    const qsizetype n = s.size();
    if (i + 1 >= n) return false;
    const QChar c = s.at(i + 1);
    if (c == QLatin1Char('!') || c == QLatin1Char('?')) return true;
    if (c == QLatin1Char('/')) return i + 2 < n && is_letter(s.at(i + 2));
    if (!is_letter(c)) return false;
    qsizetype k = i + 2;
    while (k < n && (is_letter(s.at(k)) || is_digit(s.at(k)) || s.at(k) == QLatin1Char('-'))) ++k;
    return k >= n || is_blank(s.at(k)) || is_line_end(s.at(k)) || s.at(k) == QLatin1Char('/') ||
           s.at(k) == QLatin1Char('>');
}

struct Tag {
    enum Kind { None, Open, Close, Break } kind = None;
    QStringView name;
    qsizetype length = 0;
};

// A kept tag at `i` ("<b>", "</sub >", "<br/>"), else None.
Tag kept_tag(const QString& s, qsizetype i) {
    const qsizetype n = s.size();
    qsizetype k = i + 1;
    const bool close = k < n && s.at(k) == QLatin1Char('/');
    if (close) ++k;
    const qsizetype name = k;
    while (k < n && is_letter(s.at(k))) ++k;
    const QStringView tag = QStringView(s).mid(name, k - name);
    while (k < n && is_blank(s.at(k))) ++k;
    const bool self_closing = !close && k < n && s.at(k) == QLatin1Char('/');
    if (self_closing) ++k;
    if (k >= n || s.at(k) != QLatin1Char('>')) return {};
    const qsizetype length = k + 1 - i;
    if (!close && tag.compare(QLatin1StringView("br"), Qt::CaseInsensitive) == 0) return {Tag::Break, tag, length};
    if (self_closing || !is_kept_inline(tag)) return {};
    return {close ? Tag::Close : Tag::Open, tag, length};
}

// Which characters of `s` are code as Qt's reader would read them: fenced
// blocks and code spans (a run of backticks up to the next run as long in
// the same paragraph). Near enough for its one use (a `<br>` in code stays
// as written); nothing of the bounds depends on it.
std::vector<bool> code_mask(const QString& s) {
    const qsizetype n = s.size();
    std::vector<bool> code(static_cast<size_t>(n), false);
    struct Run {
        qsizetype pos, len;
        int paragraph;
    };
    std::vector<Run> runs;
    QChar fence_char;
    qsizetype fence_len = 0;
    int paragraph = 0;
    for (qsizetype start = 0; start < n;) {
        qsizetype end = start;
        while (end < n && !is_line_end(s.at(end))) ++end;
        qsizetype next = end;
        if (next < n && s.at(next) == QLatin1Char('\r') && next + 1 < n && s.at(next + 1) == QLatin1Char('\n')) ++next;
        if (next < n) ++next;

        qsizetype k = start;
        while (k < end && (is_blank(s.at(k)) || s.at(k) == QLatin1Char('>'))) ++k;
        const bool blank = k == end;
        qsizetype marker = k;
        if (marker < end && QStringView(u"-*+").contains(s.at(marker))) {
            ++marker;
        } else {
            while (marker < end && marker - k < 9 && is_digit(s.at(marker))) ++marker;
            if (marker > k && marker < end && (s.at(marker) == QLatin1Char('.') || s.at(marker) == QLatin1Char(')')))
                ++marker;
            else
                marker = k;
        }
        if (marker > k && marker < end && is_blank(s.at(marker))) {
            k = marker;
            while (k < end && is_blank(s.at(k))) ++k;
        }
        qsizetype run = k;
        const QChar c = k < end ? s.at(k) : QChar();
        while (run < end && s.at(run) == c) ++run;
        const bool fence_mark = (c == QLatin1Char('`') || c == QLatin1Char('~')) && run - k >= 3;
        bool fence_line = fence_len > 0;
        if (fence_len > 0) {
            qsizetype rest = run;
            while (rest < end && is_blank(s.at(rest))) ++rest;
            if (fence_mark && c == fence_char && run - k >= fence_len && rest == end) fence_len = 0;
        } else if (fence_mark &&
                   (c == QLatin1Char('~') || !QStringView(s).mid(run, end - run).contains(QLatin1Char('`')))) {
            fence_char = c;
            fence_len = run - k;
            fence_line = true;
        }
        if (fence_line) {
            for (qsizetype i = start; i < end; ++i) code[static_cast<size_t>(i)] = true;
        } else if (blank) {
            ++paragraph;
        } else {
            for (qsizetype i = start; i < end;) {
                if (s.at(i) != QLatin1Char('`')) {
                    ++i;
                    continue;
                }
                qsizetype j = i;
                while (j < end && s.at(j) == QLatin1Char('`')) ++j;
                runs.push_back({i, j - i, paragraph});
                i = j;
            }
        }
        start = next;
    }
    // The next run of the same length in the same paragraph, for each run.
    std::vector<qsizetype> closer(runs.size(), -1);
    QHash<qsizetype, qsizetype> later;
    int later_paragraph = -1;
    for (qsizetype r = static_cast<qsizetype>(runs.size()) - 1; r >= 0; --r) {
        const Run& run = runs[static_cast<size_t>(r)];
        if (run.paragraph != later_paragraph) {
            later.clear();
            later_paragraph = run.paragraph;
        }
        closer[static_cast<size_t>(r)] = later.value(run.len, -1);
        later.insert(run.len, r);
    }
    for (qsizetype r = 0; r < static_cast<qsizetype>(runs.size());) {
        const qsizetype m = closer[static_cast<size_t>(r)];
        if (m < 0) {
            ++r;
            continue;
        }
        const Run& close = runs[static_cast<size_t>(m)];
        for (qsizetype i = runs[static_cast<size_t>(r)].pos; i < close.pos + close.len; ++i)
            code[static_cast<size_t>(i)] = true;
        r = m + 1;
    }
    return code;
}

}  // namespace

QString confine_reply_html(const QString& markdown) {
    if (!markdown.contains(QLatin1Char('<'))) return markdown;
    const QString& s = markdown;
    const qsizetype n = s.size();

    // The kept tags of the text, in order. Qt's reader hands everything
    // between a tag it holds open and its closing tag to the HTML import as
    // it is (the Markdown in it is lost; an escaped "\\<" or "&lt;" there is
    // a tag again), and drops what follows a tag it never sees closed. So a
    // pair is kept only when it opens and closes on one line, holds nothing
    // but plain text and kept pairs, and nests at most the bound deep; and a
    // break, which Qt reads alone.
    struct Found {
        qsizetype pos;
        Tag tag;
        qsizetype match = -1;
        bool keep = false;
    };
    struct Open {
        qsizetype found;
        bool plain = true;  // holds plain text and kept pairs only
        int height = 0;     // how deep the kept pairs inside it nest
    };
    std::vector<Found> found;
    std::vector<Open> line_open;  // unmatched opening tags of this line, innermost last
    auto spoil = [&] {
        if (!line_open.empty()) line_open.back().plain = false;
    };
    bool line_prefix = true;  // only container marks so far on this line
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = s.at(i);
        if (c != QLatin1Char('<')) {
            if (is_line_end(c)) {
                line_prefix = true;
                line_open.clear();
                continue;
            }
            if (!is_container_mark(c)) line_prefix = false;
            if (QStringView(u">&\\`*_[]~!|").contains(c)) spoil();
            continue;
        }
        const bool at_block_start = line_prefix;
        line_prefix = false;
        const Tag tag = may_start_html(s, i) ? kept_tag(s, i) : Tag{};
        // A kept tag alone on its line would begin an HTML block, whose lines
        // Qt's reader hands on as HTML.
        qsizetype after = i + tag.length;
        while (after < n && is_blank(s.at(after))) ++after;
        if (tag.kind == Tag::None || (at_block_start && (after >= n || is_line_end(s.at(after))))) {
            spoil();
            continue;
        }
        const qsizetype me = static_cast<qsizetype>(found.size());
        found.push_back({i, tag});
        i += tag.length - 1;
        if (tag.kind == Tag::Break) {
            found.back().keep = true;
            continue;
        }
        if (tag.kind == Tag::Open) {
            line_open.push_back({me});
            continue;
        }
        // Its opening tag among the few innermost ones still open.
        const size_t lowest = line_open.size() > 8 ? line_open.size() - 8 : 0;
        size_t k = line_open.size();
        while (k-- > lowest)
            if (found[static_cast<size_t>(line_open[k].found)].tag.name.compare(tag.name, Qt::CaseInsensitive) == 0) break;
        if (k == static_cast<size_t>(-1) || k < lowest) {
            spoil();
            continue;
        }
        Open pair = line_open[k];
        if (k + 1 < line_open.size()) pair.plain = false;  // opened inside it, never closed
        line_open.resize(k);
        Found& open = found[static_cast<size_t>(pair.found)];
        open.match = me;
        found.back().match = pair.found;
        const int height = pair.height + 1;
        open.keep = found.back().keep = pair.plain && height <= MARKDOWN_MAX_LIST_DEPTH;
        if (!line_open.empty()) {
            Open& outer = line_open.back();
            outer.plain = outer.plain && open.keep;
            outer.height = std::max(outer.height, height);
        }
    }

    const std::vector<bool> code = code_mask(s);
    QString out;
    out.reserve(n + n / 32 + 16);
    size_t next = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = s.at(i);
        out += c;
        if (c != QLatin1Char('<')) continue;
        if (next < found.size() && found[next].pos == i) {
            const Found& f = found[next++];
            if (f.keep) {
                out.chop(1);
                if (f.tag.kind == Tag::Break && !code[static_cast<size_t>(i)])
                    out += QLatin1StringView("<br/>");
                else
                    out += QStringView(s).mid(i, f.tag.length);
                i += f.tag.length - 1;
                continue;
            }
        }
        if (may_start_html(s, i)) out += kShownAsText;
    }
    return out;
}

QString images_as_text(const QString& html) {
    if (!html.contains(QLatin1StringView("<img"), Qt::CaseInsensitive)) return html;
    static const QRegularExpression image(QStringLiteral("<img\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression alt(QStringLiteral("\\balt=\"([^\"]*)\""));
    static const QRegularExpression src(QStringLiteral("\\bsrc=\"([^\"]*)\""));
    QString out;
    out.reserve(html.size());
    qsizetype from = 0;
    for (auto it = image.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(html).mid(from, m.capturedStart() - from);
        // The export writes attribute values escaped: they are text as they are.
        const QString tag = m.captured();
        QString shown = alt.match(tag).captured(1);
        if (shown.isEmpty()) shown = src.match(tag).captured(1);
        out += shown;
        from = m.capturedEnd();
    }
    out += QStringView(html).mid(from);
    return out;
}

QVariant OutsideTextDocument::loadResource(int type, const QUrl& name) {
    if (type == QTextDocument::ImageResource) {
        // An emoji of the row's own HTML, drawn here; nothing else is read.
        QFont font = defaultFont();
        const QString emoji = emoji_of_image_name(name.toString(), &font);
        if (!emoji.isEmpty()) {
            const QImage image = emoji_image(emoji, font);
            // Kept by the document: its layout and its paints ask again for
            // every emoji of that name.
            if (image.width() > 1) addResource(type, name, image);
            return image;
        }
        // A null image would send Qt's image handler to the file by name.
        static const QImage blank = [] {
            QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            return image;
        }();
        return blank;
    }
    return QString();
}

}  // namespace zephra::ui
