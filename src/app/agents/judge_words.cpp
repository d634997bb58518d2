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

}  // namespace

bool has_negated_yes(const QString& text, const QRegularExpression& yes_re) {
    auto it = yes_re.globalMatch(text);
    while (it.hasNext())
        if (negated(clause_before(text, it.next().capturedStart()))) return true;
    return false;
}

}  // namespace zephra::agents::judge_words
