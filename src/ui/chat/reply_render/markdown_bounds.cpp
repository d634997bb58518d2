// The bounds of what assistant text hands Qt's Markdown reader: a reading of
// the text's block structure, line by line, as Qt's reader (md4c) reads it,
// just far enough to know how deep each list item nests, how many items
// each list holds and how many rows each table holds. Only where one of them
// passes its bound is anything written into the text given to Qt.
#include "ui/chat/reply_render/markdown_bounds.h"
#include "ui/chat/reply_render/reply_html.h"

#include <QSet>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace zephra::ui {

namespace {

constexpr int kCodeIndent = 4;  // columns that make a line indented code

// The comment that ends a list without a trace: an HTML block that Qt's
// reader turns into nothing.
const QString kListBreak = QStringLiteral("<!-- -->\n");

bool is_space_or_tab(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }
bool is_ascii_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
bool is_ascii_letter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// One line of the text, read from left to right. Columns follow tab stops
// of 4; a tab may be consumed in part (its other columns stay ahead).
class LineReader {
public:
    LineReader(const QString& text, qsizetype begin, qsizetype end) : s_(text), end_(end), pos_(begin) {}

    qsizetype pos() const { return pos_; }
    qsizetype end() const { return end_; }
    QChar at(qsizetype i) const { return i < end_ ? s_.at(i) : QChar(); }

    // Columns of blank space ahead.
    int blank_ahead() const {
        int c = col_ + pending_;
        for (qsizetype i = pos_; i < end_; ++i) {
            const QChar ch = s_.at(i);
            if (ch == QLatin1Char(' ')) {
                ++c;
            } else if (ch == QLatin1Char('\t')) {
                c += 4 - c % 4;
            } else {
                break;
            }
        }
        return c - col_;
    }
    // Index of the first character after the blank space ahead.
    qsizetype after_blank() const {
        qsizetype i = pos_;
        while (i < end_ && is_space_or_tab(s_.at(i))) ++i;
        return i;
    }
    bool rest_blank() const { return after_blank() >= end_; }

    // Three or more of one of - * _ and blank space only, from `i` to the
    // end. What stands after the last character of another kind is found
    // once per line: a line of thousands of markers asks at each of them.
    bool thematic_break_at(qsizetype i) const {
        const QChar c = at(i);
        const int kind = c == QLatin1Char('-') ? 0 : c == QLatin1Char('*') ? 1 : c == QLatin1Char('_') ? 2 : -1;
        if (kind < 0) return false;
        if (!scanned_) {
            scanned_ = true;
            for (qsizetype k = end_ - 1; k >= pos_ && (last_other_[0] < 0 || last_other_[1] < 0 || last_other_[2] < 0);
                 --k) {
                const QChar x = s_.at(k);
                if (is_space_or_tab(x)) continue;
                for (int t = 0; t < 3; ++t)
                    if (last_other_[t] < 0 && x != kBreakChars[t]) last_other_[t] = k;
            }
        }
        if (last_other_[kind] >= i) return false;
        int count = 0;
        for (qsizetype k = i; k < end_ && count < 3; ++k) count += s_.at(k) == c;
        return count >= 3;
    }

    // Consumes `n` columns of blank space (n <= blank_ahead()).
    void skip_columns(int n) {
        const int target = col_ + n;
        const int from_pending = std::min(pending_, n);
        col_ += from_pending;
        pending_ -= from_pending;
        while (col_ < target && pos_ < end_) {
            const QChar ch = s_.at(pos_++);
            const int w = ch == QLatin1Char('\t') ? 4 - (col_ + pending_) % 4 : 1;
            if (col_ + w > target) {
                pending_ = col_ + w - target;
                col_ = target;
            } else {
                col_ += w;
            }
        }
    }
    void skip_blank() { skip_columns(blank_ahead()); }
    // Consumes one character that is not blank space (after skip_blank).
    void skip_char() {
        pending_ = 0;
        ++pos_;
        ++col_;
    }
    // After a block-quote marker: one column of blank space, if any.
    void skip_optional_column() {
        if (pending_ > 0 || (pos_ < end_ && is_space_or_tab(s_.at(pos_)))) skip_columns(1);
    }

private:
    static constexpr QChar kBreakChars[3] = {QLatin1Char('-'), QLatin1Char('*'), QLatin1Char('_')};
    const QString& s_;
    qsizetype end_;
    qsizetype pos_;
    int col_ = 0;
    int pending_ = 0;  // columns of a tab consumed in index, not yet in columns
    // Per kind of break character: the last other character of the line.
    mutable bool scanned_ = false;
    mutable qsizetype last_other_[3] = {-1, -1, -1};
};

struct ListMarker {
    bool ordered = false;
    QChar ch;                  // the bullet, or the ordered delimiter
    qsizetype escape_at = -1;  // where a backslash makes the marker text
    qsizetype after = -1;      // index after the marker
    int width = 0;             // columns of the marker
    bool starts_at_one = false;
};

bool read_list_marker(const LineReader& r, qsizetype i, ListMarker& m) {
    const QChar c = r.at(i);
    if (c == QLatin1Char('-') || c == QLatin1Char('+') || c == QLatin1Char('*')) {
        const QChar next = r.at(i + 1);
        if (i + 1 < r.end() && !is_space_or_tab(next)) return false;
        m = ListMarker{false, c, i, i + 1, 1, false};
        return true;
    }
    qsizetype j = i;
    while (j < r.end() && j - i < 10 && is_ascii_digit(r.at(j))) ++j;
    if (j == i || j - i > 9) return false;
    const QChar d = r.at(j);
    if (d != QLatin1Char('.') && d != QLatin1Char(')')) return false;
    if (j + 1 < r.end() && !is_space_or_tab(r.at(j + 1))) return false;
    bool one = false;
    {
        qsizetype k = i;
        while (k < j - 1 && r.at(k) == QLatin1Char('0')) ++k;
        one = k == j - 1 && r.at(k) == QLatin1Char('1');
    }
    m = ListMarker{true, d, j, j + 1, static_cast<int>(j + 1 - i), one};
    return true;
}

bool is_atx_heading(const LineReader& r, qsizetype i) {
    qsizetype k = i;
    while (k < r.end() && r.at(k) == QLatin1Char('#')) ++k;
    return k > i && k - i <= 6 && (k >= r.end() || is_space_or_tab(r.at(k)));
}

// An opening fence: its character and length (0 when there is none).
std::pair<QChar, int> opening_fence(const LineReader& r, qsizetype i) {
    const QChar c = r.at(i);
    if (c != QLatin1Char('`') && c != QLatin1Char('~')) return {QChar(), 0};
    qsizetype k = i;
    while (k < r.end() && r.at(k) == c) ++k;
    if (k - i < 3) return {QChar(), 0};
    if (c == QLatin1Char('`'))
        for (qsizetype j = k; j < r.end(); ++j)
            if (r.at(j) == c) return {QChar(), 0};
    return {c, static_cast<int>(k - i)};
}

bool is_closing_fence(const LineReader& r, qsizetype i, QChar c, int length) {
    qsizetype k = i;
    while (k < r.end() && r.at(k) == c) ++k;
    if (k - i < length) return false;
    while (k < r.end() && is_space_or_tab(r.at(k))) ++k;
    return k >= r.end();
}

bool is_setext_underline(const LineReader& r, qsizetype i) {
    const QChar c = r.at(i);
    if (c != QLatin1Char('=') && c != QLatin1Char('-')) return false;
    qsizetype k = i;
    while (k < r.end() && r.at(k) == c) ++k;
    while (k < r.end() && is_space_or_tab(r.at(k))) ++k;
    return k >= r.end();
}

QStringView rest_of(const QString& s, qsizetype i, qsizetype end) { return QStringView(s).mid(i, end - i); }

bool starts_with_ci(QStringView text, QLatin1StringView prefix) {
    return text.startsWith(prefix, Qt::CaseInsensitive);
}

// The kind of HTML block a line starts (1 to 7, 0 for none) and whether it
// also ends on that line.
// Whether `line` from `k` (just after a tag's name) ends a whole tag,
// attributes and all, with nothing but blanks after it.
bool ends_whole_tag(QStringView line, qsizetype k, bool closing) {
    const qsizetype n = line.size();
    const auto blank = [&](qsizetype i) { return i < n && is_space_or_tab(line.at(i)); };
    const auto name_char = [&](qsizetype i) {
        if (i >= n) return false;
        const QChar c = line.at(i);
        return is_ascii_letter(c) || is_ascii_digit(c) || c == QLatin1Char('_') || c == QLatin1Char('.') ||
               c == QLatin1Char(':') || c == QLatin1Char('-');
    };
    if (!closing) {
        for (;;) {
            qsizetype j = k;
            while (blank(j)) ++j;
            const bool starts_name = j > k && j < n &&
                                     (is_ascii_letter(line.at(j)) || line.at(j) == QLatin1Char('_') ||
                                      line.at(j) == QLatin1Char(':'));
            if (!starts_name) {
                k = j;
                break;
            }
            k = j + 1;
            while (name_char(k)) ++k;
            qsizetype v = k;
            while (blank(v)) ++v;
            if (v >= n || line.at(v) != QLatin1Char('=')) continue;
            ++v;
            while (blank(v)) ++v;
            if (v >= n) return false;
            const QChar quote = line.at(v);
            if (quote == QLatin1Char('"') || quote == QLatin1Char('\'')) {
                const qsizetype close = line.indexOf(quote, v + 1);
                if (close < 0) return false;
                k = close + 1;
            } else {
                qsizetype u = v;
                while (u < n && !is_space_or_tab(line.at(u)) && !QStringView(u"\"'=<>`").contains(line.at(u))) ++u;
                if (u == v) return false;
                k = u;
            }
        }
        if (k < n && line.at(k) == QLatin1Char('/')) ++k;
    } else {
        while (blank(k)) ++k;
    }
    if (k >= n || line.at(k) != QLatin1Char('>')) return false;
    ++k;
    while (blank(k)) ++k;
    return k == n;
}

int html_block_start(QStringView line, bool paragraph_open) {
    if (!line.startsWith(QLatin1Char('<'))) return 0;
    static const QLatin1StringView raw[] = {QLatin1StringView("script"), QLatin1StringView("pre"),
                                            QLatin1StringView("style"), QLatin1StringView("textarea")};
    for (const auto& tag : raw) {
        if (!starts_with_ci(line.mid(1), tag)) continue;
        const qsizetype after = 1 + tag.size();
        if (after >= line.size() || is_space_or_tab(line.at(after)) || line.at(after) == QLatin1Char('>')) return 1;
    }
    if (line.startsWith(QLatin1StringView("<!--"))) return 2;
    if (line.startsWith(QLatin1StringView("<?"))) return 3;
    if (line.startsWith(QLatin1StringView("<![CDATA["))) return 5;
    if (line.size() > 2 && line.at(1) == QLatin1Char('!') && is_ascii_letter(line.at(2))) return 4;
    // A tag name, opening or closing.
    qsizetype k = line.size() > 1 && line.at(1) == QLatin1Char('/') ? 2 : 1;
    const qsizetype name_begin = k;
    if (k >= line.size() || !is_ascii_letter(line.at(k))) return 0;
    while (k < line.size() && (is_ascii_letter(line.at(k)) || is_ascii_digit(line.at(k)) || line.at(k) == QLatin1Char('-')))
        ++k;
    const QString name = line.mid(name_begin, k - name_begin).toString().toLower();
    static const QStringList block_tags = {
        "address", "article", "aside", "base", "basefont", "blockquote", "body", "caption", "center", "col",
        "colgroup", "dd", "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure",
        "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hr",
        "html", "iframe", "legend", "li", "link", "main", "menu", "menuitem", "nav", "noframes", "ol",
        "optgroup", "option", "p", "param", "section", "source", "summary", "table", "tbody", "td", "tfoot",
        "th", "thead", "title", "tr", "track", "ul"};
    const bool ends_name = k >= line.size() || is_space_or_tab(line.at(k)) || line.at(k) == QLatin1Char('>') ||
                           line.mid(k).startsWith(QLatin1StringView("/>"));
    if (ends_name && block_tags.contains(name)) return 6;
    // Any other whole tag alone on its line (it cannot interrupt a paragraph).
    if (paragraph_open) return 0;
    return ends_whole_tag(line, k, name_begin == 2) ? 7 : 0;
}

bool html_block_ends(int kind, QStringView line) {
    switch (kind) {
    case 1:
        return line.contains(QLatin1StringView("</script>"), Qt::CaseInsensitive) ||
               line.contains(QLatin1StringView("</pre>"), Qt::CaseInsensitive) ||
               line.contains(QLatin1StringView("</style>"), Qt::CaseInsensitive) ||
               line.contains(QLatin1StringView("</textarea>"), Qt::CaseInsensitive);
    case 2: return line.contains(QLatin1StringView("-->"));
    case 3: return line.contains(QLatin1StringView("?>"));
    case 4: return line.contains(QLatin1Char('>'));
    case 5: return line.contains(QLatin1StringView("]]>"));
    default: return false;  // 6 and 7 end at a blank line
    }
}

class Bounder {
public:
    // Where each list begins (its first item's line and place in the
    // container stack), and where a blank line first showed it loose.
    using Loosened = std::map<std::pair<qsizetype, std::size_t>, qsizetype>;

    // `known`: what a reading of the whole text found loose, taken as loose
    // from the list's start. `survey`: a reading that cuts no list, to find
    // which lists are loose as a whole.
    explicit Bounder(const QString& text, const Loosened* known = nullptr, bool survey = false)
        : s_(text), known_(known), survey_(survey) {}

    bool plain() const { return plain_; }
    // Whether a list was cut, or an item's hard breaks undone, or the text
    // found plain: what counting the entries decided.
    bool cut_lists() const { return cut_lists_ || plain_; }
    // A list taken as loose from its start was cut before the blank line
    // that made it loose: the cut part is tight in Qt's reading, and was
    // counted otherwise.
    bool mistaken() const { return mistaken_; }
    const Loosened& loosened() const { return loosened_; }

    QString run() {
        qsizetype begin = 0;
        while (begin <= s_.size()) {
            qsizetype end = begin;
            while (end < s_.size() && s_.at(end) != QLatin1Char('\n') && s_.at(end) != QLatin1Char('\r')) ++end;
            line(begin, end);
            if (end >= s_.size()) break;
            begin = end + (s_.at(end) == QLatin1Char('\r') && end + 1 < s_.size() && s_.at(end + 1) == QLatin1Char('\n') ? 2 : 1);
        }
        if (edits_.empty()) return s_;
        // A hard break's edit lands on the line before the one that found it.
        std::stable_sort(edits_.begin(), edits_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        QString out;
        qsizetype extra = 0;
        for (const auto& e : edits_) extra += e.second.size();
        out.reserve(s_.size() + extra);
        qsizetype from = 0;
        for (const auto& [at, text] : edits_) {
            out += QStringView(s_).mid(from, at - from);
            out += text;
            from = at;
        }
        out += QStringView(s_).mid(from);
        return out;
    }

private:
    enum class Kind { Quote, Item };
    struct Container {
        Kind kind;
        int content = 0;  // items: columns their continuation lines are indented by
        int items = 0;    // list items among this one and those it sits in
        int paragraphs = 0;  // items: paragraphs begun right in it
        bool has_content = false;  // items: anything but blank lines so far
    };
    // The list whose items sit at one place of the container stack.
    struct List {
        QChar key;
        bool ordered = false;
        int items = 0;
        bool loose = false;  // as far as read: a blank line between its items or within one
        std::pair<qsizetype, std::size_t> start{-1, 0};
        qsizetype loose_from = -1;  // when taken as loose from the start: where it turns loose
    };

    void turn_loose(List& list, qsizetype at) {
        if (list.loose) return;
        list.loose = true;
        if (survey_ && list.start.first >= 0) loosened_.emplace(list.start, at);
    }
    enum class Leaf { None, Paragraph, Fence, IndentedCode, Html, Table };

    int items_below(std::size_t depth) const { return depth == 0 ? 0 : stack_[depth - 1].items; }

    void line(qsizetype begin, qsizetype end) {
        LineReader r(s_, begin, end);
        const bool after_loosening_blank = blank_loosens_;
        blank_loosens_ = false;
        // Index where the content of the first k containers begins.
        prefix_end_.assign(1, begin);
        std::size_t matched = 0;
        for (; matched < stack_.size(); ++matched) {
            const Container& c = stack_[matched];
            if (c.kind == Kind::Quote) {
                const int ind = r.blank_ahead();
                const qsizetype i = r.after_blank();
                if (ind >= kCodeIndent || r.at(i) != QLatin1Char('>') || i >= end) break;
                r.skip_blank();
                r.skip_char();
                r.skip_optional_column();
            } else if (!r.rest_blank()) {
                if (r.blank_ahead() < c.content) break;
                r.skip_columns(c.content);
            }
            prefix_end_.push_back(r.pos());
        }
        const bool all_matched = matched == stack_.size();

        // Lines that code and HTML blocks take as they are.
        if (leaf_ == Leaf::Fence) {
            if (all_matched) {
                const int ind = r.blank_ahead();
                if (ind < kCodeIndent && is_closing_fence(r, r.after_blank(), fence_char_, fence_length_)) {
                    leaf_ = Leaf::None;
                } else {
                    one_more_entry();
                }
                return;
            }
            leaf_ = Leaf::None;
        } else if (leaf_ == Leaf::Html) {
            if (all_matched) {
                if (html_kind_ >= 6 ? r.rest_blank() : html_block_ends(html_kind_, rest_of(s_, r.pos(), end)))
                    leaf_ = Leaf::None;
                return;
            }
            leaf_ = Leaf::None;
        } else if (leaf_ == Leaf::IndentedCode) {
            if (all_matched && (r.rest_blank() || r.blank_ahead() >= kCodeIndent)) {
                one_more_entry();
                return;
            }
            leaf_ = Leaf::None;
        }

        // Containers this line opens.
        std::vector<Container> fresh;
        bool brother = false;  // the first is one more item of the list there
        for (;;) {
            const int ind = r.blank_ahead();
            if (ind >= kCodeIndent) break;
            const qsizetype i = r.after_blank();
            if (i >= end) break;
            const std::size_t at = matched + fresh.size();  // its place in the stack
            const int items_here = fresh.empty() ? items_below(matched) : fresh.back().items;
            if (s_.at(i) == QLatin1Char('>')) {
                r.skip_blank();
                r.skip_char();
                r.skip_optional_column();
                fresh.push_back(Container{Kind::Quote, 0, items_here});
                lists_.resize(std::min(lists_.size(), at));  // a quote here ends the list here
                continue;
            }
            ListMarker m;
            if (!read_list_marker(r, i, m)) break;
            if (!m.ordered && r.thematic_break_at(i)) break;
            const bool empty = m.after >= end || [&] {
                for (qsizetype k = m.after; k < end; ++k)
                    if (!is_space_or_tab(s_.at(k))) return false;
                return true;
            }();
            // An item cannot interrupt a paragraph when it is empty or an
            // ordered one not starting at 1.
            if (leaf_ == Leaf::Paragraph && all_matched && fresh.empty() && (empty || (m.ordered && !m.starts_at_one)))
                break;
            if (items_here + 1 > MARKDOWN_MAX_LIST_DEPTH) {
                edits_.emplace_back(m.escape_at, QStringLiteral("\\"));
                break;
            }
            if (fresh.empty()) lists_.resize(std::min(lists_.size(), at + 1));  // deeper ones were in closed items
            if (fresh.empty() && at < lists_.size() && lists_[at].key == m.ch && lists_[at].ordered == m.ordered) {
                // An item after a blank line makes its list loose.
                brother = true;
                if (after_loosening_blank) turn_loose(lists_[at], begin);
                if (++lists_[at].items > MARKDOWN_MAX_LIST_ITEMS && !survey_) {
                    edits_.emplace_back(begin, prefix(matched) + kListBreak);
                    cut_lists_ = true;
                    // A list of its own from here, loose only if it shows so.
                    List& cut = lists_[at];
                    if (cut.loose_from >= begin) mistaken_ = true;
                    cut.items = 1;
                    cut.loose = false;
                    cut.loose_from = -1;
                    cut.start = {begin, at};
                }
            } else {
                lists_.resize(at);
                List list{m.ch, m.ordered, 1};
                list.start = {begin, at};
                if (known_) {
                    if (const auto it = known_->find(list.start); it != known_->end()) {
                        list.loose = true;
                        list.loose_from = it->second;
                    }
                }
                lists_.push_back(list);
                needs_insert_list_ = true;
            }
            lists_.resize(at + 1);
            // The marker, then the blank space before the item's content.
            r.skip_blank();
            for (qsizetype k = i; k < m.after; ++k) r.skip_char();
            const int gap = r.blank_ahead();
            int content = ind + m.width;
            if (empty || gap > kCodeIndent) {
                content += 1;
                if (!empty) r.skip_columns(1);
            } else {
                content += gap;
                r.skip_columns(gap);
            }
            fresh.push_back(Container{Kind::Item, content, items_here + 1, 0, !empty});
        }

        const bool blank = r.rest_blank();
        // A blank line right in an item, and after it more of that item (or
        // of an item that holds it): the list is loose, and Qt's reader
        // makes entries no more of what follows an item's first paragraph.
        if (blank && fresh.empty()) {
            // (A blank line in an item that has had no content yet ends
            // the list instead.)
            blank_loosens_ = matched > 0 && stack_[matched - 1].kind == Kind::Item && stack_[matched - 1].has_content;
        } else if (after_loosening_blank && !brother && matched > 0 && stack_[matched - 1].kind == Kind::Item &&
                   matched - 1 < lists_.size()) {
            turn_loose(lists_[matched - 1], begin);
        }
        // A lazy line goes on with the open paragraph, whatever it sits in.
        if (fresh.empty() && !all_matched && leaf_ == Leaf::Paragraph && !blank && !starts_block(r)) {
            paragraph_goes_on(r.pos(), end);
            return;
        }

        if (!all_matched || !fresh.empty()) {
            leaf_ = Leaf::None;
            // Qt's reader ends what makes entries where an item ends, and
            // begins it again with each item.
            for (std::size_t k = matched; k < stack_.size(); ++k)
                if (stack_[k].kind == Kind::Item) entries_open_ = false;
            stack_.resize(matched);
        }
        // Content other than an item ends the list at its depth (a blank line
        // does not); the lists of closed containers end with them. (Items
        // and quotes this line opens have settled the lists at theirs.)
        if (fresh.empty()) lists_.resize(std::min(lists_.size(), blank ? matched + 1 : matched));
        const bool opens_item =
            std::any_of(fresh.begin(), fresh.end(), [](const Container& c) { return c.kind == Kind::Item; });
        for (const Container& c : fresh) stack_.push_back(c);
        if (opens_item) entries_open_ = true;

        leaf(r, begin, end, opens_item);
    }

    bool starts_block(const LineReader& r) const {
        const int ind = r.blank_ahead();
        if (ind >= kCodeIndent) return false;
        const qsizetype i = r.after_blank();
        return r.thematic_break_at(i) || is_atx_heading(r, i) || opening_fence(r, i).second > 0 ||
               (html_block_start(rest_of(s_, i, r.end()), true) != 0);
    }

    // The leaf block part of a line whose containers are settled.
    // `opens_item`: the line opens an item, whose first block the item's
    // entry holds.
    void leaf(LineReader& r, qsizetype begin, qsizetype end, bool opens_item) {
        const auto new_block = [&] {
            if (!opens_item) one_more_entry();
        };
        if (r.rest_blank()) {
            if (leaf_ == Leaf::Paragraph || leaf_ == Leaf::Table) leaf_ = Leaf::None;
            return;
        }
        if (const int k = innermost_item(); k >= 0) stack_[static_cast<std::size_t>(k)].has_content = true;
        const int ind = r.blank_ahead();
        const qsizetype i = r.after_blank();
        if (ind < kCodeIndent) {
            if (leaf_ == Leaf::Paragraph && is_setext_underline(r, i)) {
                paragraph_was_no_paragraph();
                heading_breaks_are_no_entries();
                leaf_ = Leaf::None;
                return;
            }
            if (r.thematic_break_at(i)) {
                leaf_ = Leaf::None;
                return;
            }
        }
        if (leaf_ == Leaf::Table) {
            reply_table_cells_ += table_columns_;
            if (reply_table_cells_ <= MARKDOWN_MAX_REPLY_TABLE_CELLS) {
                if (++table_rows_ * table_columns_ > MARKDOWN_MAX_TABLE_CELLS && table_rows_ > 1) {
                    const QString p = prefix(stack_.size());
                    edits_.emplace_back(begin, p + QLatin1Char('\n') + p + table_header_ + QLatin1Char('\n') + p +
                                                   table_delimiter_ + QLatin1Char('\n'));
                    table_rows_ = 1;
                }
                return;
            }
            // The reply's tables have had their share: a blank line ends
            // this one, and its rows left read on as text from this one.
            edits_.emplace_back(begin, prefix(stack_.size()) + QLatin1Char('\n'));
            leaf_ = Leaf::None;
        }
        if (ind >= kCodeIndent) {
            if (leaf_ != Leaf::Paragraph) {
                leaf_ = Leaf::IndentedCode;
                new_block();
            } else {
                // Indented text goes on with the paragraph.
                ++paragraph_lines_;
                paragraph_goes_on(r.pos(), end);
            }
            return;
        }
        const QStringView rest = rest_of(s_, i, end);
        if (is_atx_heading(r, i)) {
            leaf_ = Leaf::None;
            new_block();
            return;
        }
        if (const auto [ch, length] = opening_fence(r, i); length > 0) {
            leaf_ = Leaf::Fence;
            new_block();
            fence_char_ = ch;
            fence_length_ = length;
            return;
        }
        if (const int kind = html_block_start(rest, leaf_ == Leaf::Paragraph); kind != 0) {
            leaf_ = kind <= 5 && html_block_ends(kind, rest) ? Leaf::None : Leaf::Html;
            html_kind_ = kind;
            new_block();
            return;
        }
        if (leaf_ == Leaf::Paragraph && paragraph_lines_ == 1) {
            if (const int columns = markdown_table_delimiter_columns(rest); columns > 0) {
                if (reply_table_cells_ + columns > MARKDOWN_MAX_REPLY_TABLE_CELLS) {
                    // No table more: the escaped delimiter row is text.
                    edits_.emplace_back(i, QStringLiteral("\\"));
                    ++paragraph_lines_;
                    paragraph_goes_on(r.pos(), end);
                    return;
                }
                reply_table_cells_ += columns;
                paragraph_was_no_paragraph();
                leaf_ = Leaf::Table;
                table_columns_ = columns;
                table_rows_ = 0;
                table_header_ = paragraph_first_;
                table_delimiter_ = r.pos() < end ? s_.mid(r.pos(), end - r.pos()) : QString();
                return;
            }
        }
        if (leaf_ == Leaf::Paragraph) {
            ++paragraph_lines_;
            paragraph_goes_on(r.pos(), end);
            return;
        }
        new_block();
        leaf_ = Leaf::Paragraph;
        paragraph_lines_ = 1;
        paragraph_list_ = innermost_item();
        paragraph_breaks_ = 0;
        paragraph_edits_ = edits_.size();
        // After a list Qt read without text (its items empty, or only
        // headings or rules), Qt's reader makes the next paragraph a list of
        // its own, and its hard breaks entries of it.
        orphan_entries_ = needs_insert_list_ && paragraph_list_ < 0 ? 1 : 0;
        needs_insert_list_ = false;
        paragraph_owner_ = -1;
        if (!stack_.empty() && stack_.back().kind == Kind::Item) {
            paragraph_owner_ = static_cast<int>(stack_.size()) - 1;
            ++stack_.back().paragraphs;
        }
        hard_break_at_ = ends_in_hard_break(r.pos(), end) ? end : -1;
        paragraph_first_ = s_.mid(r.pos(), end - r.pos());
    }

    // Qt's reader makes entries of an item's list not only of its items but
    // of the lines of code in an item (each its own block), of the blocks
    // after an item's first in a tight list, and of hard breaks (counted in
    // paragraph_goes_on). Each such line or block inside an item counts
    // here as one more entry of the innermost item's list (blocks that a
    // loose list keeps out of it too: counting more only cuts sooner). A
    // list can be cut only where an item begins: when entries pass the bound
    // inside one item, nothing can be cut and the reply reads as plain text.
    void one_more_entry() {
        if (!entries_open()) return;
        const int k = innermost_item();
        if (k >= 0 && static_cast<std::size_t>(k) < lists_.size() &&
            ++lists_[static_cast<std::size_t>(k)].items > MARKDOWN_MAX_LIST_ITEMS)
            plain_ = true;
    }

    // Whether a block begun here would be one more entry of the innermost
    // item's list, as Qt's reader makes them: from an item's start until an
    // item ends or, in a loose list (where the reader gets an item's
    // paragraphs as such), its first paragraph ends. Until a list is known
    // to be loose it counts as tight: counting more only cuts sooner.
    bool entries_open() const {
        if (!entries_open_) return false;
        const int k = innermost_item();
        if (k < 0 || static_cast<std::size_t>(k) >= lists_.size() || !lists_[static_cast<std::size_t>(k)].loose)
            return true;
        const int paragraphs = stack_[static_cast<std::size_t>(k)].paragraphs;
        const bool first_open = paragraphs == 1 && leaf_ == Leaf::Paragraph && paragraph_owner_ == k;
        return paragraphs == 0 || first_open;
    }

    // The open paragraph turned out a heading or a table.
    void paragraph_was_no_paragraph() {
        if (paragraph_owner_ >= 0 && static_cast<std::size_t>(paragraph_owner_) < stack_.size())
            --stack_[static_cast<std::size_t>(paragraph_owner_)].paragraphs;
        paragraph_owner_ = -1;
    }

    // The open paragraph turned out a heading: Qt's reader makes no list
    // entries of its hard breaks, so none is counted or undone.
    void heading_breaks_are_no_entries() {
        if (paragraph_list_ >= 0 && static_cast<std::size_t>(paragraph_list_) < lists_.size())
            lists_[static_cast<std::size_t>(paragraph_list_)].items -= paragraph_breaks_;
        paragraph_breaks_ = 0;
        const QString undo(QChar(0x200B));
        edits_.erase(std::remove_if(edits_.begin() + static_cast<std::ptrdiff_t>(paragraph_edits_), edits_.end(),
                                    [&](const auto& e) { return e.second == undo; }),
                     edits_.end());
    }

    // The place in the stack of the innermost open item, -1 outside items.
    int innermost_item() const {
        for (std::size_t k = stack_.size(); k-- > 0;)
            if (stack_[k].kind == Kind::Item) return static_cast<int>(k);
        return -1;
    }

    // Whether the paragraph line [begin, end) ends in a hard break, should
    // the paragraph go on: two blanks or an unescaped backslash.
    bool ends_in_hard_break(qsizetype begin, qsizetype end) const {
        if (end - begin >= 2 && s_.at(end - 1) == QLatin1Char(' ') && s_.at(end - 2) == QLatin1Char(' ')) return true;
        qsizetype slashes = 0;
        while (end - slashes > begin && s_.at(end - slashes - 1) == QLatin1Char('\\')) ++slashes;
        return slashes % 2 == 1;
    }

    // The open paragraph takes the line [begin, end). Qt's reader makes a
    // hard break a block of its own, and in an item's paragraph that block
    // is one more entry of the item's list, costing what an item costs.
    // Past the list's bound the break is undone: an invisible zero-width
    // space after it keeps the line from ending in one, and the lines read
    // on as one.
    void paragraph_goes_on(qsizetype begin, qsizetype end) {
        if (hard_break_at_ >= 0 && orphan_entries_ > 0 && !survey_) {
            if (++orphan_entries_ > MARKDOWN_MAX_LIST_ITEMS) {
                edits_.emplace_back(hard_break_at_, QString(QChar(0x200B)));
                cut_lists_ = true;
                --orphan_entries_;
            }
        } else if (hard_break_at_ >= 0 && paragraph_list_ >= 0 && static_cast<std::size_t>(paragraph_list_) < lists_.size() &&
            entries_open()) {
            List& list = lists_[static_cast<std::size_t>(paragraph_list_)];
            if (++list.items > MARKDOWN_MAX_LIST_ITEMS && !survey_) {
                edits_.emplace_back(hard_break_at_, QString(QChar(0x200B)));
                cut_lists_ = true;
                --list.items;
            } else {
                ++paragraph_breaks_;
            }
        }
        hard_break_at_ = ends_in_hard_break(begin, end) ? end : -1;
    }

    // The text of this line that the first `depth` containers took.
    QString prefix(std::size_t depth) const {
        const std::size_t k = std::min(depth, prefix_end_.size() - 1);
        return s_.mid(prefix_end_.front(), prefix_end_[k] - prefix_end_.front());
    }

    const QString& s_;
    std::vector<Container> stack_;
    std::vector<List> lists_;  // by place in the stack
    std::vector<qsizetype> prefix_end_;
    std::vector<std::pair<qsizetype, QString>> edits_;  // insertions, in text order

    Leaf leaf_ = Leaf::None;
    QChar fence_char_;
    int fence_length_ = 0;
    int html_kind_ = 0;
    int paragraph_lines_ = 0;
    const Loosened* known_;
    const bool survey_;
    Loosened loosened_;
    bool cut_lists_ = false;
    bool mistaken_ = false;
    bool plain_ = false;  // a list passes its bound where it cannot be cut
    bool entries_open_ = false;   // what Qt's reader inserts now joins the innermost item's list
    // A list opened, and no paragraph began since (counting a code block as
    // none: Qt's reader may still make the next paragraph a list).
    bool needs_insert_list_ = false;
    int orphan_entries_ = 0;      // the open paragraph is a list of its own in Qt's reading: its entries
    bool blank_loosens_ = false;  // the line before was blank, right in an item
    int paragraph_owner_ = -1;    // place in the stack of the item the paragraph sits right in
    int paragraph_breaks_ = 0;    // its hard breaks counted as entries
    std::size_t paragraph_edits_ = 0;  // edits_ before it began
    int paragraph_list_ = -1;      // place in the stack of the item the paragraph sits in
    qsizetype hard_break_at_ = -1;  // end of its last line when that ends in a hard break
    QString paragraph_first_;
    int table_columns_ = 0;
    int reply_table_cells_ = 0;  // of every table so far, as written
    int table_rows_ = 0;
    QString table_header_;
    QString table_delimiter_;
};

}  // namespace

int markdown_table_delimiter_columns(QStringView line) {
    qsizetype k = 0;
    const qsizetype n = line.size();
    auto at = [&](qsizetype i) { return i < n ? line.at(i) : QChar(); };
    auto skip_blank = [&] {
        while (k < n && is_space_or_tab(line.at(k))) ++k;
    };
    skip_blank();
    bool pipe = false;
    if (at(k) == QLatin1Char('|')) {
        pipe = true;
        ++k;
        skip_blank();
    }
    int columns = 0;
    for (;;) {
        const qsizetype cell = k;
        if (at(k) == QLatin1Char(':')) ++k;
        while (k < n && line.at(k) == QLatin1Char('-')) ++k;
        if (at(k) == QLatin1Char(':')) ++k;
        if (k - cell < 3) return 0;
        ++columns;
        skip_blank();
        bool delimited = false;
        if (at(k) == QLatin1Char('|')) {
            delimited = pipe = true;
            ++k;
            skip_blank();
        }
        if (k >= n) break;
        if (!delimited) return 0;
    }
    return pipe ? columns : 0;
}

QString bound_markdown(const QString& markdown, bool* plain) {
    const QString confined = confine_reply_html(markdown);
    const auto result = [&](Bounder& b, QString out) {
        if (plain) *plain = b.plain();
        return b.plain() ? markdown : out;
    };
    Bounder bounder(confined);
    QString out = bounder.run();
    if (!bounder.cut_lists()) return result(bounder, std::move(out));
    // A list counts as tight until a blank line shows it loose, and a blank
    // line between two items can come after thousands of lines of one of
    // them: read once more knowing which lists turn out loose.
    Bounder survey(confined, nullptr, true);
    survey.run();
    if (survey.loosened().empty()) return result(bounder, std::move(out));
    Bounder knowing(confined, &survey.loosened());
    QString known = knowing.run();
    if (knowing.mistaken()) return result(bounder, std::move(out));
    return result(knowing, std::move(known));
}

namespace {

// The character an entity of Qt's HTML export stands for; what line
// breaking makes of it is all that matters here.
QChar entity_char(QStringView entity) {
    if (entity == u"&amp;") return QLatin1Char('&');
    if (entity == u"&lt;") return QLatin1Char('<');
    if (entity == u"&gt;") return QLatin1Char('>');
    if (entity == u"&quot;") return QLatin1Char('"');
    if (entity == u"&nbsp;") return QChar(0x00A0);
    if (entity.startsWith(u"&#")) {
        bool ok = false;
        const QStringView digits = entity.mid(2, entity.size() - 3);
        const uint code = digits.startsWith(u'x') || digits.startsWith(u'X') ? digits.mid(1).toUInt(&ok, 16)
                                                                           : digits.toUInt(&ok, 10);
        if (ok && code < 0x10000 && !QChar::isSurrogate(code)) return QChar(static_cast<char16_t>(code));
    }
    return QLatin1Char('x');
}

// One stretch of text that lines wrap through (no block, line break or
// image in it), as line breaking sees it, with the index in the HTML after
// each of its UTF-16 units.
struct RunText {
    QString text;
    std::vector<qsizetype> html_after;

    void add(QChar c, qsizetype after) {
        text += c;
        html_after.push_back(after);
    }

    // Where a zero-width space lets a line break: only in a stretch with no
    // chance to break for MARKDOWN_MAX_UNBROKEN_RUN units, and there only
    // between two characters as the reader sees them (never between a
    // letter and its accent, an emoji and its variation selector, or the
    // parts of a flag or a keycap).
    void flush(std::vector<qsizetype>& breaks) {
        const qsizetype n = text.size();
        if (n >= MARKDOWN_MAX_UNBROKEN_RUN) {
            QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
            QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
            qsizetype from = 0;
            while (from < n) {
                lines.setPosition(from);
                qsizetype next = lines.toNextBoundary();
                if (next < 0) next = n;
                // The blank space a line breaks after is no part of the run.
                qsizetype end = next;
                while (end > from && (text.at(end - 1).isSpace() || text.at(end - 1) == QChar(0x200B))) --end;
                qsizetype at = from;
                while (end - at >= MARKDOWN_MAX_UNBROKEN_RUN) {
                    // The last character boundary within the bound; past it
                    // when one character alone is longer.
                    graphemes.setPosition(at + MARKDOWN_MAX_UNBROKEN_RUN);
                    qsizetype cut = graphemes.isAtBoundary() ? graphemes.position() : graphemes.toPreviousBoundary();
                    if (cut <= at) {
                        graphemes.setPosition(at + MARKDOWN_MAX_UNBROKEN_RUN);
                        cut = graphemes.toNextBoundary();
                        if (cut < 0) cut = n;
                    }
                    breaks.push_back(html_after[static_cast<std::size_t>(cut - 1)]);
                    at = cut;
                }
                from = next;
            }
        }
        text.clear();
        html_after.clear();
    }
};

}  // namespace

QString break_long_runs(const QString& html) {
    const qsizetype body = html.indexOf(QLatin1StringView("<body"));
    if (body < 0) return html;
    std::vector<qsizetype> breaks;  // indexes a zero-width space goes before
    RunText run;
    int pre = 0;
    const qsizetype n = html.size();
    for (qsizetype i = body; i < n; ++i) {
        const QChar c = html.at(i);
        if (c == QLatin1Char('<')) {
            const qsizetype close = html.indexOf(QLatin1Char('>'), i);
            if (close < 0) break;
            const bool end_tag = i + 1 < n && html.at(i + 1) == QLatin1Char('/');
            qsizetype k = i + (end_tag ? 2 : 1);
            const qsizetype name = k;
            while (k < close && is_ascii_letter(html.at(k))) ++k;
            const QStringView tag = QStringView(html).mid(name, k - name);
            if (tag.compare(QLatin1StringView("pre"), Qt::CaseInsensitive) == 0) {
                pre = std::max(0, pre + (end_tag ? -1 : 1));
                run.flush(breaks);
            } else if (tag.compare(QLatin1StringView("span"), Qt::CaseInsensitive) != 0 &&
                       tag.compare(QLatin1StringView("a"), Qt::CaseInsensitive) != 0) {
                run.flush(breaks);  // a block, a line break, an image: the run ends
            }
            i = close;
            continue;
        }
        qsizetype last = i;  // the last index of this character; an entity counts as one
        if (c == QLatin1Char('&')) {
            for (qsizetype k = i + 1; k < n && k - i <= 12; ++k) {
                if (html.at(k) == QLatin1Char(';')) {
                    last = k;
                    break;
                }
            }
        }
        // Code blocks never wrap.
        if (pre == 0) {
            if (last > i)
                run.add(entity_char(QStringView(html).mid(i, last + 1 - i)), last + 1);
            else
                run.add(c, i + 1);
        }
        i = last;
    }
    run.flush(breaks);
    if (breaks.empty()) return html;
    QString out;
    out.reserve(n + static_cast<qsizetype>(breaks.size()));
    qsizetype from = 0;
    for (const qsizetype at : breaks) {
        out += QStringView(html).mid(from, at - from);
        out += QChar(0x200B);
        from = at;
    }
    out += QStringView(html).mid(from);
    return out;
}

namespace {

bool tables_past_bounds(QTextFrame* frame, int& body_cells) {
    for (QTextFrame* child : frame->childFrames()) {
        if (const auto* table = qobject_cast<QTextTable*>(child)) {
            const int body = (table->rows() - 1) * table->columns();
            body_cells += body;
            if (body > MARKDOWN_MAX_TABLE_CELLS || body_cells > MARKDOWN_MAX_REPLY_TABLE_CELLS) return true;
        }
        if (tables_past_bounds(child, body_cells)) return true;
    }
    return false;
}

bool past_bounds(const QTextDocument& doc) {
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        if (const QTextList* list = block.textList(); list && list->count() > MARKDOWN_MAX_LIST_ITEMS) return true;
    }
    int body_cells = 0;
    return tables_past_bounds(doc.rootFrame(), body_cells);
}

}  // namespace

void read_bounded_markdown(QTextDocument& doc, const QString& bounded, const QString& markdown) {
    {
        QTextCursor edit(&doc);
        edit.beginEditBlock();
        doc.setMarkdown(bounded, QTextDocument::MarkdownDialectGitHub);
        // Qt's reader nests every list that follows one it read without text (an
        // empty item, an item of only a heading, a rule or an empty code block)
        // a level deeper, without end: whatever the text, no list goes on
        // nested deeper than the bound.
        QSet<QTextList*> lists;
        for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
            QTextList* list = block.textList();
            if (!list || lists.contains(list)) continue;
            lists.insert(list);
            QTextListFormat format = list->format();
            if (format.indent() <= MARKDOWN_MAX_LIST_DEPTH) continue;
            format.setIndent(MARKDOWN_MAX_LIST_DEPTH);
            list->setFormat(format);
        }
        edit.endEditBlock();
    }
    // A shape the reading of the text did not foresee, past a bound after
    // all: the reply shows as plain text rather than cost every layout and
    // paint what such a list or table costs. (Tables are frames of the root
    // frame only once the edit has ended.)
    if (past_bounds(doc)) doc.setPlainText(markdown);
}

void import_markdown(QTextDocument& doc, const QString& markdown) {
    bool plain = false;
    const QString bounded = bound_markdown(markdown, &plain);
    if (plain) {
        doc.setPlainText(markdown);
        return;
    }
    read_bounded_markdown(doc, bounded, markdown);
}

}  // namespace zephra::ui
