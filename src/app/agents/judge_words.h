#pragma once

// Reading a judge model's free text when it gave no status. The yes and no
// word lists decide on their own, with one guard: a yes word right after a
// negation ("not correct", "isn't true") is never taken as a yes. Such a
// reply counts as holding a no signal too, so it is undecidable and fails to
// parse instead of reading as success; it is not read as a no either. Shared
// by the gateway judge and the UI-TARS judge, which differ only in their
// word lists.

#include <QRegularExpression>
#include <QString>

namespace zephra::agents::judge_words {

// True when some match of `yes_re` in `text` stands after a negation among
// the last three words of its clause.
bool has_negated_yes(const QString& text, const QRegularExpression& yes_re);

}  // namespace zephra::agents::judge_words
