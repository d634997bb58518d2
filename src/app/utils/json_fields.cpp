#include "app/utils/json_fields.h"

#include "app/utils/text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace zephra::utils {

const Json* find_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const Json& member_or_null(const Json& obj, std::string_view key) {
    static const Json* const null_value = new Json();
    const Json* v = find_member(obj, key);
    return v ? *v : *null_value;
}

Json member_or(const Json& obj, std::string_view key, Json fallback) {
    const Json* v = find_member(obj, key);
    return v ? *v : std::move(fallback);
}

const Json* given_member(const Json& obj, std::string_view key, Unset unset) {
    const Json* v = find_member(obj, key);
    if (v == nullptr) return nullptr;
    switch (unset) {
        case Unset::absent:
            return v;
        case Unset::absent_or_null:
            return v->is_null() ? nullptr : v;
        case Unset::falsy:
            return json_truthy(*v) ? v : nullptr;
    }
    return v;
}

std::string member_text(const Json& obj, std::string_view key, const TextRule& rule, std::string_view fallback) {
    const Json* v = given_member(obj, key, rule.unset);
    if (v == nullptr) return std::string(fallback);
    if (v->is_string()) return v->get<std::string>();
    switch (rule.non_text) {
        case NonText::json_text:
            return dump_text(*v);
        case NonText::empty:
            return {};
        case NonText::error:
            throw std::invalid_argument(rule.error_text ? rule.error_text(key, *v)
                                                        : std::string(key) + " must be a string, got " + v->dump());
    }
    return {};
}

namespace {

std::string_view cut_blanks(std::string_view s, Blanks blanks, std::string& keep) {
    if (blanks == Blanks::unicode) {
        keep = trim(s);
        return keep;
    }
    constexpr std::string_view kBlanks = " \t\n";
    const auto b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// An optional sign and ASCII digits; none when anything else is there or the
// number does not fit.
std::optional<long long> decimal_integer(std::string_view t) {
    const std::size_t first_digit = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (first_digit == t.size()) return std::nullopt;
    for (std::size_t i = first_digit; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    if (t[0] == '+') t.remove_prefix(1);  // from_chars takes no plus sign
    long long n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
}

}  // namespace

std::optional<long long> whole_number(const Json& v, Blanks blanks) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string keep;
        return decimal_integer(cut_blanks(v.get_ref<const std::string&>(), blanks, keep));
    }
    return std::nullopt;
}

}  // namespace zephra::utils
