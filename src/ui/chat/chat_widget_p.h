#pragma once

// Small readers of display records shared by the chat column's files.

#include "app/utils/json_text.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <string>

namespace zephra::ui::chat_rows {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline std::string ss(const QString& s) { return s.toStdString(); }

// Text of a stored record's "content": blocks of type text joined by spaces.
inline QString content_text(const Json& record) {
    if (!record.is_object() || !record.contains("content")) return QString();
    const Json& c = record["content"];
    if (c.is_string()) return qs(c.get<std::string>());
    if (c.is_array()) {
        QStringList parts;
        for (const Json& b : c)
            if (b.is_object() && b.value("type", "") == "text" && b.contains("text") && b["text"].is_string())
                parts << qs(b["text"].get<std::string>());
        return parts.join(QLatin1Char(' '));
    }
    if (utils::json_truthy(c)) return qs(utils::dump_text(c));
    return QString();
}

inline QString str_of(const Json& obj, const char* key, const QString& fallback = QString()) {
    if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return fallback;
    const Json& v = obj[key];
    if (v.is_string()) return qs(v.get<std::string>());
    return qs(utils::dump_text(v));
}

inline bool is_blank(const QString& s) { return s.trimmed().isEmpty(); }

// Whether a stored tool call is marked failed.
inline bool call_failed(const Json& call) {
    return call.is_object() && call.contains("failed") && utils::json_truthy(call["failed"]);
}

// A rough height in pixels of the row a stored record becomes in a column
// `width` pixels wide, from its text alone (nothing is laid out): enough to
// tell how many of the newest records fill the visible part of the column.
inline int rough_row_height(const Json& rec, int width) {
    const qsizetype per_line = std::max(20, width / 8);  // characters of 14 px text on one line
    qsizetype lines = 0;
    const QString text = content_text(rec);
    qsizetype from = 0;
    while (from <= text.size()) {
        qsizetype nl = text.indexOf(QLatin1Char('\n'), from);
        if (nl < 0) nl = text.size();
        lines += 1 + (nl - from) / per_line;
        from = nl + 1;
    }
    if (rec.is_object() && rec.contains("tool_calls") && rec["tool_calls"].is_array())
        lines += 2 * static_cast<qsizetype>(rec["tool_calls"].size());
    return static_cast<int>(std::min<qsizetype>(24 + 21 * lines, 100000));
}

}  // namespace zephra::ui::chat_rows
