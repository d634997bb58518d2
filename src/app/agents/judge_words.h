#pragma once

// Reading a judge model's free text when it gave no status: which signal
// words stand in it, after the words that turn them around are taken into
// account. "finished loading" and "no longer loading" are no loading signal;
// a yes word after a negation ("not correct", "isn't satisfied") is a no
// signal, never a yes. Shared by the gateway judge and the UI-TARS judge,
// which differ only in their word lists.

#include <QRegularExpression>
#include <QString>

namespace zephra::agents::judge_words {

// True when `loading_re` matches somewhere that is neither negated nor
// marked as done ("not loading", "finished loading", "loading complete").
bool has_loading_signal(const QString& text, const QRegularExpression& loading_re);

struct YesNo {
    bool yes = false;
    bool no = false;
};
// Yes and no signals; a negated yes word counts as a no signal.
YesNo yes_no_signals(const QString& text, const QRegularExpression& yes_re, const QRegularExpression& no_re);

}  // namespace zephra::agents::judge_words
