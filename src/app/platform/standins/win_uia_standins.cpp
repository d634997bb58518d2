// The UI Automation calls of win_api over a scripted tree, for systems
// without UI Automation (tests swap in the tree they need).

#if !defined(_WIN32)

#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/platform/win/win_api.h"

namespace zephra::platform::win_api {

struct UiaNode {
    std::shared_ptr<const StandinUiaNode> root;  // keeps the tree alive
    const StandinUiaNode* node = nullptr;
};

namespace {

struct UiaScript {
    std::mutex mutex;
    bool client = false;
    std::shared_ptr<const StandinUiaNode> foreground;
};

UiaScript& script() {
    static UiaScript s;
    return s;
}

const StandinUiaNode& read(const UiaElement& e) {
    if (!e || !e->node) throw std::runtime_error("no element");
    if (e->node->fails) throw std::runtime_error("the element does not answer");
    return *e->node;
}

}  // namespace

void standin_set_uia(std::optional<StandinUiaNode> foreground) {
    std::lock_guard lock(script().mutex);
    script().client = true;
    script().foreground = foreground ? std::make_shared<const StandinUiaNode>(std::move(*foreground)) : nullptr;
}

void standin_uia_reset() {
    std::lock_guard lock(script().mutex);
    script().client = false;
    script().foreground = nullptr;
}

bool uia_client_present() {
    std::lock_guard lock(script().mutex);
    return script().client;
}

UiaElement uia_foreground_window() {
    std::lock_guard lock(script().mutex);
    if (!script().client) throw CallUnavailable("no UI Automation client on this system");
    if (!script().foreground) return nullptr;
    return std::make_shared<UiaNode>(UiaNode{script().foreground, script().foreground.get()});
}

std::vector<UiaElement> uia_children(const UiaElement& element) {
    const StandinUiaNode& n = read(element);
    std::vector<UiaElement> out;
    for (const StandinUiaNode& child : n.children)
        out.push_back(std::make_shared<UiaNode>(UiaNode{element->root, &child}));
    return out;
}

std::string uia_name(const UiaElement& element) { return read(element).name; }
std::string uia_control_type(const UiaElement& element) { return read(element).control_type; }
std::optional<std::string> uia_value(const UiaElement& element) { return read(element).value; }
std::optional<std::pair<double, double>> uia_vertical_scroll(const UiaElement& element) {
    return read(element).scroll;
}

}  // namespace zephra::platform::win_api

#endif
