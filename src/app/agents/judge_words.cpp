#include "app/agents/judge_words.h"

namespace zephra::agents::judge_words {
namespace {

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kNoCase = QRegularExpression::CaseInsensitiveOption;

// The clause before `pos`: back to the last sentence or clause mark.
QString clause_before(const QString& text, qsizetype pos) {
    qsizetype start = pos;
    while (start > 0) {
        const QChar c = text.at(start - 1);
        if (c == u'.' || c == u',' || c == u';' || c == u':' || c == u'!' || c == u'?' || c == u'\n' ||
            c == u'\u3002' || c == u'\uFF0C' || c == u'\uFF1B')
            break;
        --start;
    }
    return text.mid(start, pos - start);
}

// A negation among the last three words of `before`.
bool negated(const QString& before) {
    static const QRegularExpression re(
        QStringLiteral("(?:\\b(?:not|no|never|neither|nor|without|cannot|hardly)\\b|n['\u2019]t\\b)"
                       "(?:\\W+\\w+){0,2}\\W*$"),
        kUnicode | kNoCase);
    return re.match(before).hasMatch();
}

bool done_before(const QString& before) {
    static const QRegularExpression re(
        QStringLiteral("\\b(?:finished|done|completed?|stopped|no\\s+longer|after)(?:\\W+\\w+){0,1}\\W*$"),
        kUnicode | kNoCase);
    return re.match(before).hasMatch();
}

bool done_after(const QString& after) {
    static const QRegularExpression re(
        QStringLiteral("^\\W*(?:is\\s+|has\\s+|was\\s+)?(?:complete|completed|finished|done|over)\\b"),
        kUnicode | kNoCase);
    return re.match(after).hasMatch();
}

}  // namespace

bool has_loading_signal(const QString& text, const QRegularExpression& loading_re) {
    auto it = loading_re.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        const QString before = clause_before(text, m.capturedStart());
        const QString after = text.mid(m.capturedEnd(), 40);
        if (negated(before) || done_before(before) || done_after(after)) continue;
        return true;
    }
    return false;
}

YesNo yes_no_signals(const QString& text, const QRegularExpression& yes_re, const QRegularExpression& no_re) {
    YesNo r;
    r.no = no_re.match(text).hasMatch();
    auto it = yes_re.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (negated(clause_before(text, m.capturedStart())))
            r.no = true;
        else
            r.yes = true;
    }
    return r;
}

}  // namespace zephra::agents::judge_words
