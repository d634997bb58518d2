#pragma once

// Number texts in the forms Zephra's files, logs and model-facing texts use.

#include <cstdint>
#include <string>

namespace zephra::utils {

// The shortest text that reads back as the same double, in the usual
// "repr" form: always with a fractional part ("640.0", "0.1"), positional
// between 1e-4 (inclusive) and 1e16 (exclusive), otherwise in exponent form
// with a sign and at least two exponent digits ("1e-05", "1.5e+16").
// Non-finite values give "nan", "inf" and "-inf"; minus zero gives "-0.0".
std::string format_float(double x);

// Fixed notation with exactly `decimals` digits after the point (none and no
// point when 0), rounded to the nearest on the exact binary value, exact ties
// to even: format_fixed(0.125, 2) == "0.12", format_fixed(2.5, 0) == "2".
std::string format_fixed(double x, int decimals);

// Rounds to `ndigits` decimals, to the nearest on the exact binary value with
// exact ties to even (so 1.0005 -> 1.0 and 1.2345 -> 1.234 at three digits,
// because neither is exactly a tie in binary; 0.125 -> 0.12 at two).
// Non-finite values come back unchanged; a negative ndigits counts as 0.
double round_half_even(double x, int ndigits = 0);

// Nearest whole number, exact ties to even, as an integer (saturating at the
// int64 range; NaN gives 0).
std::int64_t round_half_even_to_int(double x);

}  // namespace zephra::utils
