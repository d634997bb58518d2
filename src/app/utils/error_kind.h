#pragma once

// Error kinds that users and models see by name. Messages that show an error
// write its kind, ": " and its message ("ValueError: could not parse ...").
// The program's own failures are `ValueError` (a value or argument that
// cannot be used) and `RuntimeError` (an operation that failed); other
// exceptions show the unqualified name of their own type.

#include <exception>
#include <stdexcept>
#include <string>

namespace zephra {

class ValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class RuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "ValueError" for ValueError and a plain std::invalid_argument,
// "RuntimeError" for RuntimeError and a plain std::runtime_error, else the
// unqualified name of the exception's dynamic type.
std::string error_kind(const std::exception& e);
// The unqualified name of the exception's dynamic type ("runtime_error"),
// template arguments cut off.
std::string exception_type_name(const std::exception& e);
// error_kind(e) + ": " + e.what().
std::string error_text(const std::exception& e);

}  // namespace zephra

namespace zephra {
// A value of the wrong kind (a list where a number belongs).
class TypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
}  // namespace zephra
