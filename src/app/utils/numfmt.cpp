#include "app/utils/numfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

namespace zephra::utils {

std::string format_float(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    {
        std::string_view e = sci.substr(epos + 1);
        if (!e.empty() && e.front() == '+') e.remove_prefix(1);
        std::from_chars(e.data(), e.data() + e.size(), exp);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int ndig = static_cast<int>(digits.size());

    if (exp >= -4 && exp < 16) {
        if (exp >= 0) {
            if (ndig <= exp + 1) {
                out += digits;
                out.append(static_cast<std::size_t>(exp + 1 - ndig), '0');
                out += ".0";
            } else {
                out += digits.substr(0, static_cast<std::size_t>(exp + 1));
                out.push_back('.');
                out += digits.substr(static_cast<std::size_t>(exp + 1));
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
        return out;
    }

    out.push_back(digits[0]);
    if (ndig > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
}

std::string format_fixed(double x, int decimals) {
    if (decimals < 0) decimals = 0;
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // printf formats the exact binary value and rounds it in the current
    // rounding mode (to nearest, ties to even).
    int n = std::snprintf(nullptr, 0, "%.*f", decimals, x);
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::snprintf(buf.data(), buf.size(), "%.*f", decimals, x);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

double round_half_even(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    if (ndigits < 0) ndigits = 0;
    if (ndigits == 0) return std::nearbyint(x);
    if (ndigits > 340) return x;  // every double is already exact there
    return std::strtod(format_fixed(x, ndigits).c_str(), nullptr);
}

std::int64_t round_half_even_to_int(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::nearbyint(x);
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

}  // namespace zephra::utils
