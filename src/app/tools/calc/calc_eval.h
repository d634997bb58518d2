#pragma once

// The arithmetic evaluator behind the calculate tool: a parser for a small
// expression language (numbers, + - * / // % **, prefix signs, parentheses)
// and an interpreter over exact big integers and IEEE doubles.

#include <stdexcept>
#include <string>
#include <string_view>

namespace zephra::tools {

// Any failure of evaluation; what() is the message shown after "Error: ".
class CalcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Integer results (and integer literals) are refused above this many bits,
// so that every evaluation and its decimal text stay quick (about 30,000
// decimal digits).
inline constexpr unsigned long kCalcMaxIntegerBits = 100000;

// Evaluates `expression` and answers the value's text form ("14", "2.5",
// "1e+16", "inf"). Throws CalcError on any failure.
std::string evaluate_arithmetic(std::string_view expression);

}  // namespace zephra::tools
