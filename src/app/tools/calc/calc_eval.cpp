#include "app/tools/calc/calc_eval.h"

#include <gmpxx.h>

#include <QChar>
#include <QList>
#include <QString>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <vector>

#include "app/utils/numfmt.h"

namespace zephra::tools {
namespace {

// ---------------------------------------------------------------- values

struct Num {
    bool is_int = true;
    mpz_class i;
    double d = 0.0;

    static Num integer(mpz_class v) {
        Num n;
        n.i = std::move(v);
        return n;
    }
    static Num real(double v) {
        Num n;
        n.is_int = false;
        n.d = v;
        return n;
    }
};

[[noreturn]] void fail(const std::string& message) { throw CalcError(message); }

std::size_t bit_length(const mpz_class& v) { return v == 0 ? 0 : mpz_sizeinbase(v.get_mpz_t(), 2); }

[[noreturn]] void too_large() {
    fail("result too large (integers are limited to " + std::to_string(kCalcMaxIntegerBits) + " bits)");
}

void check_int_size(const mpz_class& v) {
    if (bit_length(v) > kCalcMaxIntegerBits) too_large();
}

// The double nearest to a / b (ties to even), computed from the exact
// integers: b must not be zero. Answers +-inf when the quotient is beyond the
// double range; results in the subnormal range are rounded once, at their
// own precision.
double rounded_quotient(const mpz_class& a, const mpz_class& b) {
    const bool negative = (sgn(a) < 0) != (sgn(b) < 0);
    const mpz_class num_abs = abs(a);
    const mpz_class den_abs = abs(b);
    if (num_abs == 0) return negative ? -0.0 : 0.0;

    const long la = static_cast<long>(bit_length(num_abs));
    const long lb = static_cast<long>(bit_length(den_abs));
    double magnitude;
    if (la <= 53 && lb <= 53) {
        // Both exact as doubles: one IEEE division rounds correctly.
        magnitude = num_abs.get_d() / den_abs.get_d();
    } else if (la - lb > 1025) {
        magnitude = HUGE_VAL;
    } else if (la - lb < -1080) {
        magnitude = 0.0;
    } else {
        // Scale so that the integer quotient q has 56 or 57 bits, keep the
        // remainder as a sticky bit, then round q to the precision of the
        // result's binade.
        const long s = 56 - la + lb;
        mpz_class num = num_abs;
        mpz_class den = den_abs;
        if (s >= 0)
            mpz_mul_2exp(num.get_mpz_t(), num.get_mpz_t(), static_cast<unsigned long>(s));
        else
            mpz_mul_2exp(den.get_mpz_t(), den.get_mpz_t(), static_cast<unsigned long>(-s));
        mpz_class q, r;
        mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
        const bool sticky = r != 0;
        const long e = static_cast<long>(bit_length(q)) - 1 - s;  // floor(log2(a/b))
        const long ulp_exp = std::max(e - 52, -1074L);
        const long drop = ulp_exp + s;  // >= 3
        mpz_class m, rem;
        mpz_fdiv_q_2exp(m.get_mpz_t(), q.get_mpz_t(), static_cast<unsigned long>(drop));
        mpz_fdiv_r_2exp(rem.get_mpz_t(), q.get_mpz_t(), static_cast<unsigned long>(drop));
        mpz_class half;
        mpz_setbit(half.get_mpz_t(), static_cast<unsigned long>(drop - 1));
        const int c = cmp(rem, half);
        if (c > 0 || (c == 0 && (sticky || mpz_odd_p(m.get_mpz_t())))) ++m;
        magnitude = std::ldexp(m.get_d(), static_cast<int>(ulp_exp));
    }
    return negative ? -magnitude : magnitude;
}

double to_double(const Num& n) {
    if (!n.is_int) return n.d;
    const double d = rounded_quotient(n.i, 1);
    if (std::isinf(d)) fail("overflow: integer too large to convert to a float");
    return d;
}

// ------------------------------------------------------------ arithmetic

Num add(const Num& a, const Num& b, bool subtract) {
    if (a.is_int && b.is_int) {
        mpz_class r = subtract ? mpz_class(a.i - b.i) : mpz_class(a.i + b.i);
        check_int_size(r);
        return Num::integer(std::move(r));
    }
    const double x = to_double(a), y = to_double(b);
    return Num::real(subtract ? x - y : x + y);
}

Num multiply(const Num& a, const Num& b) {
    if (a.is_int && b.is_int) {
        if (a.i != 0 && b.i != 0 && bit_length(a.i) + bit_length(b.i) - 1 > kCalcMaxIntegerBits)
            too_large();
        mpz_class r = a.i * b.i;
        check_int_size(r);
        return Num::integer(std::move(r));
    }
    return Num::real(to_double(a) * to_double(b));
}

Num true_divide(const Num& a, const Num& b) {
    if (a.is_int && b.is_int) {
        if (b.i == 0) fail("division by zero");
        const double q = rounded_quotient(a.i, b.i);
        if (std::isinf(q)) fail("overflow: integer division result too large for a float");
        return Num::real(q);
    }
    const double x = to_double(a), y = to_double(b);
    if (y == 0.0) fail("division by zero");
    return Num::real(x / y);
}

// Floor division and remainder of doubles, so that x == q*y + r with r
// carrying the divisor's sign (r is -0.0/0.0 by the divisor's sign when exact).
void real_divmod(double x, double y, double& q, double& r) {
    double mod = std::fmod(x, y);
    double div = (x - mod) / y;
    if (mod != 0.0) {
        if ((y < 0) != (mod < 0)) {
            mod += y;
            div -= 1.0;
        }
    } else {
        mod = std::copysign(0.0, y);
    }
    double floordiv;
    if (div != 0.0) {
        floordiv = std::floor(div);
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        floordiv = std::copysign(0.0, x / y);
    }
    q = floordiv;
    r = mod;
}

Num floor_divide(const Num& a, const Num& b, bool remainder) {
    if (a.is_int && b.is_int) {
        if (b.i == 0) fail("division by zero");
        mpz_class r;
        if (remainder)
            mpz_fdiv_r(r.get_mpz_t(), a.i.get_mpz_t(), b.i.get_mpz_t());
        else
            mpz_fdiv_q(r.get_mpz_t(), a.i.get_mpz_t(), b.i.get_mpz_t());
        return Num::integer(std::move(r));
    }
    const double x = to_double(a), y = to_double(b);
    if (y == 0.0) fail("division by zero");
    double q, r;
    real_divmod(x, y, q, r);
    return Num::real(remainder ? r : q);
}

Num real_power(double x, double y) {
    if (x == 0.0 && y < 0.0 && std::isfinite(y)) fail("division by zero: 0.0 cannot be raised to a negative power");
    if (x < 0.0 && std::isfinite(x) && std::isfinite(y) && y != std::floor(y))
        fail("a negative number cannot be raised to a fractional power");
    const double r = std::pow(x, y);
    if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) fail("overflow: numerical result out of range");
    return Num::real(r);
}

Num raise_power(const Num& a, const Num& b) {
    if (!(a.is_int && b.is_int)) return real_power(to_double(a), to_double(b));
    if (sgn(b.i) < 0) return real_power(to_double(a), to_double(b));
    const mpz_class& base = a.i;
    const mpz_class& exp = b.i;
    if (exp == 0) return Num::integer(1);
    if (base == 0 || base == 1) return Num::integer(base);
    if (base == -1) return Num::integer(mpz_odd_p(exp.get_mpz_t()) ? -1 : 1);
    // |base| >= 2, so the result has at least (bits(base) - 1) * exp bits.
    const std::size_t bits = bit_length(base);
    if (exp > kCalcMaxIntegerBits || (bits - 1) * exp.get_ui() > kCalcMaxIntegerBits)
        too_large();
    mpz_class r;
    mpz_pow_ui(r.get_mpz_t(), base.get_mpz_t(), exp.get_ui());
    check_int_size(r);
    return Num::integer(std::move(r));
}

Num negate(const Num& a) {
    if (a.is_int) return Num::integer(-a.i);
    return Num::real(-a.d);
}

// ---------------------------------------------------------------- tokens

enum class Tok { Int, Real, Name, Op, LParen, RParen, End };

struct Token {
    Tok kind;
    std::string text;
    std::size_t pos;  // 1-based character position, for messages
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Decodes the code point at s[i] (UTF-8); answers its length in bytes, 0
// when the bytes there are not valid UTF-8.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) return 0;
    const QList<uint> ucs = QString::fromUtf8(s.data() + i, static_cast<qsizetype>(len)).toUcs4();
    if (ucs.size() != 1 || ucs[0] == QChar::ReplacementCharacter) return 0;
    cp = ucs[0];
    return len;
}

bool name_char_at(std::string_view s, std::size_t i, bool first, std::size_t& len) {
    const char c = s[i];
    if (is_ascii_name_start(c) || (!first && is_digit(c))) {
        len = 1;
        return true;
    }
    if (static_cast<unsigned char>(c) < 0x80) return false;
    char32_t cp = 0;
    len = decode_at(s, i, cp);
    if (len == 0) return false;
    return first ? QChar::isLetter(cp) : QChar::isLetterOrNumber(cp);
}

[[noreturn]] void syntax_error(std::size_t pos, const std::string& detail = {}) {
    std::string m = "invalid syntax at position " + std::to_string(pos);
    if (!detail.empty()) m += ": " + detail;
    fail(m);
}

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    std::size_t chars = 0;  // characters before i
    auto advance = [&](std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ++chars;
        i += n;
    };
    while (i < s.size()) {
        const char c = s[i];
        const std::size_t pos = chars + 1;
        if (c == ' ' || c == '\t') {
            advance(1);
            continue;
        }
        if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
            std::size_t j = i;
            while (j < s.size() && is_digit(s[j])) ++j;
            bool real = false;
            if (j < s.size() && s[j] == '.') {
                real = true;
                ++j;
                while (j < s.size() && is_digit(s[j])) ++j;
            }
            if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
                std::size_t k = j + 1;
                if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
                if (k < s.size() && is_digit(s[k])) {
                    while (k < s.size() && is_digit(s[k])) ++k;
                    j = k;
                    real = true;
                }
            }
            std::string lit(s.substr(i, j - i));
            std::size_t name_len = 0;
            if (j < s.size() && (name_char_at(s, j, false, name_len) || s[j] == '.'))
                syntax_error(pos, "invalid number literal");
            if (!real && lit.size() > 1 && lit[0] == '0' && lit.find_first_not_of('0') != std::string::npos)
                syntax_error(pos, "leading zeros are not allowed in the integer " + lit);
            out.push_back({real ? Tok::Real : Tok::Int, std::move(lit), pos});
            advance(j - i);
            continue;
        }
        std::size_t len = 0;
        if (name_char_at(s, i, true, len)) {
            std::size_t j = i + len;
            while (j < s.size() && name_char_at(s, j, false, len)) j += len;
            out.push_back({Tok::Name, std::string(s.substr(i, j - i)), pos});
            advance(j - i);
            continue;
        }
        if (c == '(' || c == ')') {
            out.push_back({c == '(' ? Tok::LParen : Tok::RParen, std::string(1, c), pos});
            advance(1);
            continue;
        }
        if (c == '*' || c == '/') {
            const bool twice = i + 1 < s.size() && s[i + 1] == c;
            out.push_back({Tok::Op, std::string(twice ? 2 : 1, c), pos});
            advance(twice ? 2 : 1);
            continue;
        }
        if (c == '+' || c == '-' || c == '%') {
            out.push_back({Tok::Op, std::string(1, c), pos});
            advance(1);
            continue;
        }
        syntax_error(pos);
    }
    out.push_back({Tok::End, {}, chars + 1});
    return out;
}

// ---------------------------------------------------------------- parser

// Recursive descent over the tokens. The first run only checks the syntax
// (and names), the second evaluates, so a syntax error anywhere in the text
// is reported as such even when an earlier part would fail to evaluate.
class Parser {
public:
    Parser(const std::vector<Token>& tokens, bool evaluate) : toks_(tokens), eval_(evaluate) {}

    Num parse_all() {
        if (toks_.front().kind == Tok::End) fail("invalid syntax: empty expression");
        Num v = expr();
        if (peek().kind != Tok::End) syntax_error(peek().pos);
        return v;
    }

private:
    static constexpr int kMaxDepth = 200;

    const Token& peek() const { return toks_[at_]; }
    bool peek_op(const char* op) const { return peek().kind == Tok::Op && peek().text == op; }

    struct DepthGuard {
        explicit DepthGuard(int& d) : depth(d) {
            if (++depth > kMaxDepth) fail("expression nested too deeply");
        }
        ~DepthGuard() { --depth; }
        int& depth;
    };

    Num expr() {
        Num v = term();
        while (peek_op("+") || peek_op("-")) {
            const bool subtract = toks_[at_++].text == "-";
            Num r = term();
            if (eval_) v = add(v, r, subtract);
        }
        return v;
    }

    Num term() {
        Num v = unary();
        while (peek_op("*") || peek_op("/") || peek_op("//") || peek_op("%")) {
            const std::string op = toks_[at_++].text;
            Num r = unary();
            if (!eval_) continue;
            if (op == "*")
                v = multiply(v, r);
            else if (op == "/")
                v = true_divide(v, r);
            else
                v = floor_divide(v, r, op == "%");
        }
        return v;
    }

    Num unary() {
        // Signs are gathered in a loop so that a long run of them needs no
        // deep recursion; they apply to the whole power that follows.
        std::size_t minus = 0;
        while (peek_op("+") || peek_op("-")) {
            if (toks_[at_].text == "-") ++minus;
            ++at_;
        }
        Num v = power();
        if (eval_ && minus % 2 == 1) v = negate(v);
        return v;
    }

    Num power() {
        Num base = atom();
        if (!peek_op("**")) return base;
        ++at_;
        DepthGuard guard(depth_);
        Num exp = unary();
        if (!eval_) return base;
        return raise_power(base, exp);
    }

    Num atom() {
        const Token& t = peek();
        switch (t.kind) {
        case Tok::Int: {
            ++at_;
            if (!eval_) return {};
            // ~3.32 bits per digit: refuse before converting a huge literal.
            if (t.text.size() > kCalcMaxIntegerBits * 30103 / 100000 + 2) too_large();
            mpz_class v(t.text, 10);
            check_int_size(v);
            return Num::integer(std::move(v));
        }
        case Tok::Real: {
            ++at_;
            if (!eval_) return {};
            return Num::real(parse_real(t.text));
        }
        case Tok::LParen: {
            ++at_;
            DepthGuard guard(depth_);
            Num v = expr();
            if (peek().kind != Tok::RParen) syntax_error(peek().pos, "'(' was never closed");
            ++at_;
            return v;
        }
        case Tok::Name:
            fail("unknown name '" + t.text + "'");
        default:
            syntax_error(t.pos);
        }
    }

    static double parse_real(const std::string& text) {
        // Literals are ASCII, read in the C locale whatever the process's
        // locale says; strtod rounds correctly and gives inf beyond the range.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        return strtod_l(text.c_str(), nullptr, c_locale);
    }

    const std::vector<Token>& toks_;
    bool eval_;
    std::size_t at_ = 0;
    int depth_ = 0;
};

std::string to_text(const Num& v) {
    if (v.is_int) return v.i.get_str(10);
    return zephra::utils::format_float(v.d);
}

}  // namespace

std::string evaluate_arithmetic(std::string_view expression) {
    const std::vector<Token> tokens = tokenize(expression);
    Parser(tokens, false).parse_all();
    return to_text(Parser(tokens, true).parse_all());
}

}  // namespace zephra::tools
