#include "app/net/body_text.h"

#include "app/data/crypto.h"

#include <cstddef>
#include <string_view>

namespace zephra::net {

namespace {

// Whether `s` is printable ASCII without '"' and '\\', i.e. written in
// JSON as it is. A branch-free pass per block, which the compiler turns into
// vector code; base64 text always passes.
bool needs_no_escape(std::string_view s) {
    constexpr std::size_t kBlock = 4096;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t left = s.size();
    while (left > 0) {
        const std::size_t n = left < kBlock ? left : kBlock;
        unsigned char bad = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = p[i];
            bad |= static_cast<unsigned char>((c < 0x20) | (c >= 0x80) | (c == '"') | (c == '\\'));
        }
        if (bad) return false;
        p += n;
        left -= n;
    }
    return true;
}

}  // namespace

std::string json_body_text(const Json& body) {
    if (body.is_object() && body.size() == 1) {
        const auto it = body.begin();
        if (it.key() == PAYLOAD_FIELD && it.value().is_string()) {
            const std::string& text = it.value().get_ref<const std::string&>();
            if (needs_no_escape(text)) {
                static constexpr std::string_view head = "{\"payload\":\"";
                std::string out;
                out.reserve(head.size() + text.size() + 2);
                out.append(head);
                out.append(text);
                out.append("\"}");
                return out;
            }
        }
    }
    return utils::dump_compact(body);
}

}  // namespace zephra::net
