#pragma once

// Numbers in the replies of grounding models, read the same way by the
// gateway probe and the UI-TARS one-shot probe: decimal digits of any script,
// a pair of them picked out by the caller's pattern, and whole pixels.

#include <QLatin1String>
#include <QRegularExpression>
#include <QString>

#include <optional>
#include <utility>

namespace zephra::agents::probe_numbers {

// One number as the patterns capture it: "-12", "3.5", digits of any script.
inline constexpr QLatin1String kNumber("(-?\\d+(?:\\.\\d+)?)");

// The value of a decimal number text whose digits may be of any script; a
// value too large for a double reads as infinity.
double decimal_value(const QString& text);

// The numbers in capture groups 1 and 2 of the first match of `re` in
// `text`; none when it does not match.
std::optional<std::pair<double, double>> number_pair(const QString& text, const QRegularExpression& re);

// A pixel coordinate: rounded half to even, held to the int range
// (not-a-number counts as too large).
int whole_pixel(double value);

}  // namespace zephra::agents::probe_numbers
