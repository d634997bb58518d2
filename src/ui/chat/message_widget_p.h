#pragma once

// Text helpers shared by the files of the message rows.

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

#include <string>

namespace zephra::ui::message_text {

inline const QChar kZeroWidthSpace(0x200B);
inline QString without_zwsp(QString text) { return text.remove(kZeroWidthSpace); }

inline void copy_to_clipboard(const QString& text) {
    if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(text);
}

// The families code is drawn in, as a style sheet's font-family value:
// 'Cascadia Code', 'Consolas', then a fixed-pitch family this system has.
// Qt's text engine takes the first family that fontconfig answers for, and
// fontconfig answers for any name (with a proportional face), so the generic
// "monospace" at the end is never reached on Linux without a real family
// before it. Computed once; the first call must come from the GUI thread.
const QString& mono_families();

// First n characters (code points) of `text`.
inline QString first_chars(const QString& text, int n) {
    if (text.size() <= n) return text;
    const std::u32string cps = text.toStdU32String();
    if (static_cast<int>(cps.size()) <= n) return text;
    return QString::fromStdU32String(cps.substr(0, n));
}
inline int char_count(const QString& text) { return static_cast<int>(text.toStdU32String().size()); }

}  // namespace zephra::ui::message_text
