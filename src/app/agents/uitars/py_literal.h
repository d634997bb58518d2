#pragma once

// The small literal notation GUI-agent models write inside their replies
// (quoted texts with backslash escapes, "\u0041", "\U0001F5A5" and
// "\N{EM DASH}" among them, numbers, True/False/None, the ellipsis "...",
// lists, tuples, sets and maps), read into JSON values, and the display form
// in which such values are shown back (texts in quotes, "None", "[1, 2]").
// Tuples and sets read as JSON arrays. JSON has no complex numbers nor an
// ellipsis: they read as the text of their display form ("2j", "(1+2j)",
// "Ellipsis"), as byte strings read as text. A set member or a map key may be a
// text, a number, a word or a tuple of such values, never a list, set or map;
// a key that is not a text is stored under its display form ("1", "True",
// "(1, 2)").

#include "app/utils/json_text.h"

#include <optional>
#include <string>
#include <string_view>

namespace zephra::agents::uitars {

// The one literal `text` spells (white space and "#" comments around it
// allowed); none when it is anything else (names, calls other than set(),
// operators, unbalanced brackets, an unterminated text, containers nested
// more than 100 deep).
std::optional<Json> read_literal(std::string_view text);

// A number written as text: optional sign, digits (any script's decimal
// digits, single "_" between digits) with optional fraction and exponent;
// white space around it allowed. "inf" and "nan" are not numbers here: a
// coordinate must never be one.
std::optional<double> parse_number_text(std::string_view text);

// A value as a number: numbers (finite), booleans (1/0) and number texts;
// none otherwise.
std::optional<double> number_of(const Json& value);

// Display form: texts quoted (single quotes, double when the text holds a
// single quote and no double quote; backslash escapes for the quote,
// backslash, control and other unprintable characters), None/True/False,
// shortest float text, "[a, b]", "{'k': v}".
std::string display_form(const Json& value);
std::string quoted_form(std::string_view text);
// A value turned into text: a text as itself, anything else in display form.
std::string text_of(const Json& value);

}  // namespace zephra::agents::uitars
