#include "app/utils/quoted_text.h"

#include "app/utils/text.h"

#include <QChar>

#include <cstdio>

namespace zephra::utils {

bool is_printable(char32_t cp) {
    if (cp == U' ') return true;
    switch (QChar::category(cp)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return true;
    }
}

std::string unquote(std::string_view text) {
    std::string t = trim(text);
    if (t.size() >= 2 && t.front() == t.back() && (t.front() == '"' || t.front() == '\''))
        return t.substr(1, t.size() - 2);
    return t;
}

std::string quoted_text(std::string_view text) {
    const std::u32string cps = decode_utf8(text);
    bool has_single = false, has_double = false;
    for (char32_t cp : cps) {
        has_single = has_single || cp == U'\'';
        has_double = has_double || cp == U'"';
    }
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out += q;
    for (char32_t cp : cps) {
        if (cp == U'\\') {
            out += "\\\\";
        } else if (cp == static_cast<char32_t>(q)) {
            out += '\\';
            out += q;
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (!is_printable(cp)) {
            char buf[16];
            if (cp < 0x100)
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            else if (cp < 0x10000)
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            else
                std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            append_utf8(out, cp);
        }
    }
    out += q;
    return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted_text(items[i]);
    }
    out += "]";
    return out;
}

}  // namespace zephra::utils
