#pragma once

// Shared by the move reader's sources: Qt text conversions, the reader's
// regular expressions, quotes, and the mapping of fractions onto the scaled
// screen's integer grid.

#include "app/agents/uitars/move_reader.h"
#include "app/utils/numfmt.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace zephra::agents::uitars::move_text {

inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string ss(const QString& s) { return s.toStdString(); }

inline QRegularExpression rx(const char* pattern, QRegularExpression::PatternOptions extra = {}) {
    return QRegularExpression(QString::fromUtf8(pattern), QRegularExpression::UseUnicodePropertiesOption | extra);
}

inline bool is_quote(char c) { return c == '\'' || c == '"'; }

inline std::int64_t round_even(double v) { return utils::round_half_even_to_int(v); }

inline std::int64_t scaled_side(double side, double scale_factor) {
    return std::max<std::int64_t>(1, round_even(side * scale_factor));
}

inline double clamp01(double v) {
    if (std::isnan(v)) return 1.0;
    return std::clamp(v, 0.0, 1.0);
}

inline std::int64_t to_pixel(double fraction, std::int64_t side) {
    return std::min(side - 1, std::max<std::int64_t>(0, round_even(clamp01(fraction) * static_cast<double>(side))));
}

}  // namespace zephra::agents::uitars::move_text
