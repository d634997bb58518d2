#include "app/agents/uitars/py_literal.h"

#include "app/utils/json_object_builder.h"
#include "app/utils/numfmt.h"
#include "app/utils/quoted_text.h"
#include "app/utils/text.h"

#include <QChar>

#include <unicode/uchar.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace zephra::agents::uitars {

namespace {

// Code point at `i` (advancing it); U+FFFD for a broken sequence.
char32_t next_cp(std::string_view s, size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    const std::u32string cps = utils::decode_utf8(s.substr(i, len));
    i += len;
    return cps.empty() ? U'\uFFFD' : cps[0];
}

// The decimal value of a digit of any script, -1 for a non-digit.
int digit_value(char32_t cp) {
    if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
    if (cp < 0x80) return -1;
    if (QChar::category(cp) != QChar::Number_DecimalDigit) return -1;
    return QChar::digitValue(cp);
}

// The character a Unicode name stands for, as the literal notation reads
// "\N{...}": the Name property in any letter case (ICU upper-cases before it
// compares), the algorithmic names ("CJK UNIFIED IDEOGRAPH-4E2D", "HANGUL
// SYLLABLE GA") and the corrected names of the alias list ("LATIN CAPITAL
// LETTER GHA"). ICU's extended names ("<control-000A>") are not names in the
// notation, so the extended choice is not used. The alias kinds ICU does not
// keep (control names such as "LINE FEED", abbreviations such as "NBSP")
// are unknown here and leave the literal unread.
std::optional<char32_t> char_from_name(std::string_view name) {
    if (name.empty()) return std::nullopt;
    for (const char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-'))
            return std::nullopt;
    const std::string n(name);
    for (const UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
        UErrorCode err = U_ZERO_ERROR;
        const UChar32 cp = u_charFromName(choice, n.c_str(), &err);
        if (U_SUCCESS(err) && cp >= 0 && cp <= 0x10FFFF) return static_cast<char32_t>(cp);
    }
    return std::nullopt;
}

// A part of a complex number as the notation shows it: the shortest float
// text without a forced ".0" ("2", "1.5", "1e+16", "inf").
std::string complex_part(double x) {
    std::string t = utils::format_float(x);
    if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
    return t;
}

// The display form of a complex number: "2j" when the real part is a
// positive zero, else "(1+2j)", "(-0-2j)", "(1+nanj)".
std::string complex_text(double re, double im) {
    if (re == 0.0 && !std::signbit(re)) return complex_part(im) + "j";
    std::string i = complex_part(im);
    if (i[0] != '-') i = "+" + i;
    return "(" + complex_part(re) + i + "j)";
}

// Containers nested deeper than this are not read (the reader recurses once
// per level, and a reply of a few kilobytes can hold thousands of brackets).
constexpr int kMaxNesting = 100;

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    std::optional<Json> whole() {
        skip_space();
        auto v = value();
        if (!v) return std::nullopt;
        skip_space();
        if (pos_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    std::string_view s_;
    size_t pos_ = 0;
    int depth_ = 0;
    // Whether the value `value()` read last may be a set member or a map
    // key: texts, numbers, the words, and tuples of such values. Lists, sets
    // and maps may not (nor a tuple holding one, at any depth).
    bool hashable_ = true;

    // One level of nesting for the lifetime of a container's reading.
    class Level {
    public:
        explicit Level(int& depth) : depth_(depth) { ++depth_; }
        ~Level() { --depth_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
        bool too_deep() const { return depth_ > kMaxNesting; }

    private:
        int& depth_;
    };

    bool at_end() const { return pos_ >= s_.size(); }
    char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

    void skip_space() {
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '#') {
                while (!at_end() && peek() != '\n') ++pos_;
            } else if (c == '\\' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'))) {
                pos_ += peek(1) == '\n' ? 2 : 3;
            } else {
                break;
            }
        }
    }

    static bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool is_ident(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

    // Prefix letters of a text literal followed by its opening quote.
    bool at_text_literal(size_t& prefix_len) const {
        size_t n = 0;
        while (n < 3 && std::string_view("rRuUbB").find(peek(n)) != std::string_view::npos) ++n;
        if (peek(n) != '\'' && peek(n) != '"') return false;
        std::string p;
        for (size_t i = 0; i < n; ++i) p += static_cast<char>(std::tolower(static_cast<unsigned char>(peek(i))));
        if (!(p.empty() || p == "r" || p == "u" || p == "b" || p == "rb" || p == "br")) return false;
        prefix_len = n;
        return true;
    }

    std::optional<Json> value() {
        hashable_ = true;
        if (at_end()) return std::nullopt;
        size_t prefix = 0;
        if (at_text_literal(prefix)) return texts();
        const char c = peek();
        if (c == '[') return sequence('[', ']');
        if (c == '(') return sequence('(', ')');
        if (c == '{') {
            auto v = braces();
            hashable_ = false;
            return v;
        }
        if (c == '+' || c == '-' || (c >= '0' && c <= '9') || (c == '.' && peek(1) >= '0' && peek(1) <= '9'))
            return complex_sum();
        if (c == '.' && peek(1) == '.' && peek(2) == '.') {
            pos_ += 3;
            return Json("Ellipsis");
        }
        if (is_ident_start(c)) {
            size_t e = pos_;
            while (e < s_.size() && is_ident(s_[e])) ++e;
            const std::string_view word = s_.substr(pos_, e - pos_);
            pos_ = e;
            if (word == "True") return Json(true);
            if (word == "False") return Json(false);
            if (word == "None") return Json(nullptr);
            if (word == "set") {
                skip_space();
                if (peek() != '(') return std::nullopt;
                ++pos_;
                skip_space();
                if (peek() != ')') return std::nullopt;
                ++pos_;
                hashable_ = false;
                return Json::array();
            }
        }
        return std::nullopt;
    }

    // One or more neighbouring text literals, joined.
    std::optional<Json> texts() {
        std::string out;
        std::optional<bool> bytes_kind;
        for (;;) {
            size_t prefix = 0;
            if (!at_text_literal(prefix)) break;
            bool raw = false, bytes = false;
            for (size_t i = 0; i < prefix; ++i) {
                const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(peek(i))));
                raw |= p == 'r';
                bytes |= p == 'b';
            }
            if (bytes_kind && *bytes_kind != bytes) return std::nullopt;
            bytes_kind = bytes;
            pos_ += prefix;
            if (!text_body(out, raw, bytes)) return std::nullopt;
            skip_space();
        }
        return Json(utils::to_valid_utf8(out));
    }

    bool text_body(std::string& out, bool raw, bool bytes) {
        const char q = peek();
        const bool triple = peek(1) == q && peek(2) == q;
        pos_ += triple ? 3 : 1;
        for (;;) {
            if (at_end()) return false;
            const char c = peek();
            if (c == q && (!triple || (peek(1) == q && peek(2) == q))) {
                pos_ += triple ? 3 : 1;
                return true;
            }
            if (c == '\n' && !triple) return false;
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            const char e = peek(1);
            if (e == '\0' && pos_ + 1 >= s_.size()) return false;
            if (raw) {
                out += c;
                out += e;
                pos_ += 2;
                continue;
            }
            pos_ += 2;
            switch (e) {
                case '\n': break;
                case '\\': out += '\\'; break;
                case '\'': out += '\''; break;
                case '"': out += '"'; break;
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'v': out += '\v'; break;
                case 'x': {
                    auto v = hex(2);
                    if (!v) return false;
                    utils::append_utf8(out, *v);
                    break;
                }
                case 'u':
                case 'U': {
                    if (bytes) {
                        out += '\\';
                        out += e;
                        break;
                    }
                    auto v = hex(e == 'u' ? 4 : 8);
                    if (!v || *v > 0x10FFFF) return false;
                    utils::append_utf8(out, *v);
                    break;
                }
                case 'N': {
                    if (bytes) {
                        out += "\\N";
                        break;
                    }
                    auto v = named_char();
                    if (!v) return false;
                    utils::append_utf8(out, *v);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        char32_t v = static_cast<char32_t>(e - '0');
                        for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) v = v * 8 + (s_[pos_++] - '0');
                        utils::append_utf8(out, v);
                    } else {
                        out += '\\';
                        out += e;
                    }
            }
        }
    }

    // "{NAME}" after "\N": the character of that name.
    std::optional<char32_t> named_char() {
        if (peek() != '{') return std::nullopt;
        const size_t close = s_.find('}', pos_ + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view name = s_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        return char_from_name(name);
    }

    std::optional<char32_t> hex(int n) {
        char32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const char c = peek();
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<char32_t>(d);
            ++pos_;
        }
        return v;
    }

    // Digits with single underscores between them, in `base`.
    std::optional<std::string> digits(int base) {
        std::string out;
        bool last_underscore = false;
        while (!at_end()) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(peek())));
            if (c == '_') {
                if (out.empty() || last_underscore) return std::nullopt;
                last_underscore = true;
                ++pos_;
                continue;
            }
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
            if (d >= base) break;
            out += c;
            last_underscore = false;
            ++pos_;
        }
        if (last_underscore) return std::nullopt;
        return out;
    }

    // A number as written: a real one, or an imaginary one ("2j": `imag`
    // set, `real` 0).
    struct Number {
        Json real;
        std::optional<double> imag;
    };

    // A number with at most one sign before it; a real one may be followed
    // by a sign and an unsigned imaginary number, which makes a complex
    // number ("1+2j", "-1 - 0.5j"). A complex number reads as the text of
    // its display form.
    std::optional<Json> complex_sum() {
        const char sign = peek() == '+' || peek() == '-' ? s_[pos_++] : '\0';
        if (sign) {
            skip_space();
            if (peek() == '+' || peek() == '-') return std::nullopt;
        }
        auto n = number();
        if (!n) return std::nullopt;
        if (n->imag) {
            // Negating a complex number negates both parts: "-2j" is (-0-2j).
            if (sign == '-') return Json(complex_text(-0.0, -*n->imag));
            return Json(complex_text(0.0, *n->imag));
        }
        Json real = std::move(n->real);
        if (sign == '-') real = real.is_number_integer() ? Json(-real.get<std::int64_t>()) : Json(-real.get<double>());
        const size_t save = pos_;
        skip_space();
        const char op = peek();
        if (op == '+' || op == '-') {
            ++pos_;
            skip_space();
            if (peek() != '+' && peek() != '-') {
                const size_t at = pos_;
                auto im = number();
                if (im && im->imag) {
                    // Part by part, as the notation adds a real number to
                    // (0 + im j): the sign of a zero comes out as it does there.
                    const double re = real.get<double>();
                    return Json(op == '+' ? complex_text(re + 0.0, 0.0 + *im->imag)
                                          : complex_text(re - 0.0, 0.0 - *im->imag));
                }
                pos_ = at;
            }
        }
        pos_ = save;
        return real;
    }

    std::optional<Number> number() {
        if (peek() == '0' && std::string_view("xXoObB").find(peek(1)) != std::string_view::npos) {
            const char k = static_cast<char>(std::tolower(static_cast<unsigned char>(peek(1))));
            pos_ += 2;
            if (peek() == '_') ++pos_;
            const int base = k == 'x' ? 16 : k == 'o' ? 8 : 2;
            auto d = digits(base);
            if (!d || d->empty() || is_ident(peek())) return std::nullopt;
            errno = 0;
            const unsigned long long v = std::strtoull(d->c_str(), nullptr, base);
            if (errno == ERANGE || v > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
                return Number{Json(static_cast<double>(v)), std::nullopt};
            return Number{Json(static_cast<std::int64_t>(v)), std::nullopt};
        }
        std::string text;
        bool is_float = false;
        if (peek() != '.') {
            auto d = digits(10);
            if (!d) return std::nullopt;
            text = *d;
        }
        if (peek() == '.') {
            ++pos_;
            is_float = true;
            text += '.';
            if (peek() >= '0' && peek() <= '9') {
                auto d = digits(10);
                if (!d) return std::nullopt;
                text += *d;
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            const size_t save = pos_;
            ++pos_;
            std::string exp = "e";
            if (peek() == '+' || peek() == '-') exp += s_[pos_++];
            auto d = digits(10);
            if (!d || d->empty()) {
                pos_ = save;
                return std::nullopt;
            }
            text += exp + *d;
            is_float = true;
        }
        if (text.empty() || text == ".") return std::nullopt;
        if (peek() == 'j' || peek() == 'J') {
            ++pos_;
            if (is_ident(peek())) return std::nullopt;
            // "012j" is an imaginary number, unlike "012".
            return Number{Json(0.0), std::strtod(text.c_str(), nullptr)};
        }
        if (is_ident(peek())) return std::nullopt;
        if (!is_float) {
            if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos)
                return std::nullopt;
            errno = 0;
            const long long v = std::strtoll(text.c_str(), nullptr, 10);
            if (errno == ERANGE) return Number{Json(std::strtod(text.c_str(), nullptr)), std::nullopt};
            return Number{Json(static_cast<std::int64_t>(v)), std::nullopt};
        }
        return Number{Json(std::strtod(text.c_str(), nullptr)), std::nullopt};
    }

    std::optional<Json> sequence(char open, char close) {
        const Level level(depth_);
        if (level.too_deep()) return std::nullopt;
        ++pos_;
        Json out = Json::array();
        bool comma_seen = false;
        bool all_hashable = true;
        for (;;) {
            skip_space();
            if (peek() == close) {
                ++pos_;
                // A tuple may be a key when all its members may; a list never.
                hashable_ = open == '(' && all_hashable;
                // "(x)" is x itself, not a one-element tuple.
                if (open == '(' && out.size() == 1 && !comma_seen) return std::move(out[0]);
                return out;
            }
            auto v = value();
            if (!v) return std::nullopt;
            all_hashable = all_hashable && hashable_;
            out.push_back(std::move(*v));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                comma_seen = true;
                continue;
            }
            if (peek() != close) return std::nullopt;
        }
    }

    std::optional<Json> braces() {
        const Level level(depth_);
        if (level.too_deep()) return std::nullopt;
        ++pos_;
        skip_space();
        if (peek() == '}') {
            ++pos_;
            return Json::object();
        }
        auto first = value();
        if (!first) return std::nullopt;
        bool key_hashable = hashable_;
        skip_space();
        if (peek() != ':') {
            // A set.
            if (!key_hashable) return std::nullopt;
            Json out = Json::array({*first});
            for (;;) {
                skip_space();
                if (peek() == '}') {
                    ++pos_;
                    return out;
                }
                if (peek() != ',') return std::nullopt;
                ++pos_;
                skip_space();
                if (peek() == '}') continue;
                auto v = value();
                if (!v || !hashable_) return std::nullopt;
                out.push_back(std::move(*v));
            }
        }
        utils::JsonObjectBuilder out;  // a key given again keeps its place, at a constant cost per key
        std::optional<Json> key = std::move(first);
        for (;;) {
            if (!key_hashable) return std::nullopt;
            skip_space();
            if (peek() != ':') return std::nullopt;
            ++pos_;
            skip_space();
            auto v = value();
            if (!v) return std::nullopt;
            out.set(key_text(*key), std::move(*v));
            skip_space();
            if (peek() == '}') {
                ++pos_;
                return out.take();
            }
            if (peek() != ',') return std::nullopt;
            ++pos_;
            skip_space();
            if (peek() == '}') {
                ++pos_;
                return out.take();
            }
            key = value();
            if (!key) return std::nullopt;
            key_hashable = hashable_;
        }
    }

    // A map key as the text it is stored under: a text as itself, any other
    // key in its display form.
    static std::string key_text(const Json& key) { return key.is_string() ? key.get<std::string>() : shown_key(key); }
    // The display form of a key, an array in it being a tuple (only tuples
    // may be keys): "(1, 2)", "(1,)", "()".
    static std::string shown_key(const Json& key) {
        if (!key.is_array()) return display_form(key);
        std::string out = "(";
        for (size_t i = 0; i < key.size(); ++i) out += (i ? ", " : "") + shown_key(key[i]);
        return out + (key.size() == 1 ? ",)" : ")");
    }
};

void append_hex(std::string& out, char kind, char32_t cp, int width) {
    static const char* kDigits = "0123456789abcdef";
    out += '\\';
    out += kind;
    for (int i = width - 1; i >= 0; --i) out += kDigits[(cp >> (4 * i)) & 0xF];
}

}  // namespace

std::optional<Json> read_literal(std::string_view text) {
    try {
        return Reader(text).whole();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<double> parse_number_text(std::string_view text) {
    const std::string t = utils::trim(text);
    if (t.empty()) return std::nullopt;
    // Fold every digit to ASCII first, keeping the rest as it is.
    std::string ascii;
    for (size_t i = 0; i < t.size();) {
        const char32_t cp = next_cp(t, i);
        const int d = digit_value(cp);
        if (d >= 0)
            ascii += static_cast<char>('0' + d);
        else if (cp < 0x80)
            ascii += static_cast<char>(cp);
        else
            return std::nullopt;
    }
    size_t i = 0;
    std::string clean;
    if (ascii[i] == '+' || ascii[i] == '-') clean += ascii[i++];
    auto run = [&](bool& any) {
        bool last_digit = false;
        while (i < ascii.size()) {
            const char c = ascii[i];
            if (c >= '0' && c <= '9') {
                clean += c;
                any = last_digit = true;
                ++i;
            } else if (c == '_' && last_digit && i + 1 < ascii.size() && ascii[i + 1] >= '0' && ascii[i + 1] <= '9') {
                last_digit = false;
                ++i;
            } else {
                break;
            }
        }
    };
    bool int_digits = false, frac_digits = false;
    run(int_digits);
    if (i < ascii.size() && ascii[i] == '.') {
        clean += '.';
        ++i;
        run(frac_digits);
    }
    if (!int_digits && !frac_digits) return std::nullopt;
    if (i < ascii.size() && (ascii[i] == 'e' || ascii[i] == 'E')) {
        clean += 'e';
        ++i;
        if (i < ascii.size() && (ascii[i] == '+' || ascii[i] == '-')) clean += ascii[i++];
        bool exp_digits = false;
        run(exp_digits);
        if (!exp_digits) return std::nullopt;
    }
    if (i != ascii.size()) return std::nullopt;
    const double v = std::strtod(clean.c_str(), nullptr);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<double> number_of(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) {
        const double v = value.get<double>();
        if (!std::isfinite(v)) return std::nullopt;
        return v;
    }
    if (value.is_string()) return parse_number_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::string quoted_form(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char q = has_single && !has_double ? '"' : '\'';
    std::string out(1, q);
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t cp = next_cp(text, i);
        if (cp == static_cast<char32_t>(q) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (!utils::is_printable(cp)) {
            if (cp < 0x100)
                append_hex(out, 'x', cp, 2);
            else if (cp < 0x10000)
                append_hex(out, 'u', cp, 4);
            else
                append_hex(out, 'U', cp, 8);
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out += q;
    return out;
}

std::string display_form(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return utils::format_float(value.get<double>());
        case Json::value_t::string: return quoted_form(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::string out = "[";
            for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + display_form(value[i]);
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                out += (first ? "" : ", ") + quoted_form(k) + ": " + display_form(v);
                first = false;
            }
            return out + "}";
        }
        default: return utils::dump_text(value);
    }
}

std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return display_form(value);
}

}  // namespace zephra::agents::uitars
