#include "app/agents/screen_probe_numbers.h"

#include "app/utils/numfmt.h"

#include <QChar>

#include <climits>
#include <cstdlib>
#include <string>

namespace zephra::agents::probe_numbers {

double decimal_value(const QString& text) {
    std::string ascii;
    ascii.reserve(static_cast<std::size_t>(text.size()));
    for (QChar c : text) {
        const int d = c.digitValue();
        if (d >= 0 && c.category() == QChar::Number_DecimalDigit)
            ascii += static_cast<char>('0' + d);
        else
            ascii += c.unicode() < 0x80 ? static_cast<char>(c.unicode()) : '?';
    }
    return std::strtod(ascii.c_str(), nullptr);
}

std::optional<std::pair<double, double>> number_pair(const QString& text, const QRegularExpression& re) {
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    return std::make_pair(decimal_value(m.captured(1)), decimal_value(m.captured(2)));
}

int whole_pixel(double value) {
    if (!(value < static_cast<double>(INT_MAX))) return INT_MAX;
    if (!(value > static_cast<double>(INT_MIN))) return INT_MIN;
    return static_cast<int>(utils::round_half_even_to_int(value));
}

}  // namespace zephra::agents::probe_numbers
