// The focused window's text: an outline of its accessibility tree.
#include "app/tools/desktop/desk_control.h"
#include "app/tools/desktop/desk_control_p.h"
#include "app/utils/numfmt.h"
#include "app/utils/join.h"
#include "app/utils/text.h"

namespace zephra::tools::desk_control {

namespace {

constexpr std::size_t kLineBudget = 300;

std::string whole(double v) { return utils::format_fixed(v, 0); }

}  // namespace

std::string _get_scroll_hint(A11yElement& control) {
    try {
        const auto scroll = control.vertical_scroll();
        if (!scroll) return {};
        const auto [p, v] = *scroll;
        if (p >= 0 && v < 100)
            return "[scrollable: showing " + whole(v) + "% of content, scrolled " + whole(p) + "%]";
    } catch (...) {
    }
    return {};
}

void _walk_control(A11yElement& control, std::vector<std::string>& lines, int depth) {
    if (depth > A11Y_MAX_DEPTH || lines.size() > kLineBudget) return;
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    std::vector<std::shared_ptr<A11yElement>> children;
    try {
        children = control.children();
    } catch (...) {
        return;
    }
    for (const auto& child : children) {
        if (!child) continue;
        try {
            const std::string type = child->control_type();
            const std::string name = utils::trim(child->name());
            std::string value;
            try {
                if (auto v = child->value()) value = utils::trim(*v);
            } catch (...) {
                value.clear();
            }
            std::string parts = name;
            if (!value.empty() && value != name) parts += (parts.empty() ? "" : " ") + std::string("= ") + value;
            if (!parts.empty()) lines.push_back(indent + (type.empty() ? "" : "(" + type + ")") + " " + parts);
            if (const std::string hint = _get_scroll_hint(*child); !hint.empty()) lines.push_back(indent + "  " + hint);
            _walk_control(*child, lines, depth + 1);
        } catch (...) {
            // This child is skipped; its siblings still count.
        }
    }
}

std::optional<std::string> get_focused_window_text() {
    _ensure_imports();
    const auto client = detail::a11y_client();
    if (!client) return std::nullopt;
    try {
        const auto window = client->foreground_window();
        if (!window) return std::nullopt;
        std::vector<std::string> lines;
        if (const std::string name = window->name(); !name.empty()) lines.push_back("[Window] " + name);
        _walk_control(*window, lines, 0);
        if (lines.empty()) return std::nullopt;
        std::string text = utils::join(lines, "\n");
        if (utils::count_code_points(text) > static_cast<std::size_t>(A11Y_MAX_CHARS))
            text = utils::cut_code_points(text, A11Y_MAX_CHARS) + "\n... (truncated)";
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace zephra::tools::desk_control
