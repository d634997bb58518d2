#include "app/agents/agent_base_desk.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace zephra::agents {

bool is_mouse_action_type(std::string_view type) {
    for (auto t : MOUSE_ACTION_TYPES)
        if (t == type) return true;
    return false;
}

void DeskControl::pause(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

namespace {

// Stands in until desktop control is installed: describes, but never acts.
class NoDeskControl final : public DeskControl {
public:
    std::string capture_screenshot_base64(std::optional<int>, std::optional<int>) override {
        throw DeskControlUnavailable();
    }
    std::string describe_actions(const std::vector<ActionProxy>& actions) override {
        if (actions.empty()) return "(no actions)";
        std::string out;
        for (const auto& a : actions) out += (out.empty() ? "" : ", ") + a.type();
        return out;
    }
    void execute_action(const ActionProxy&) override { throw DeskControlUnavailable(); }
    std::optional<std::string> get_focused_window_text() override { return std::nullopt; }
};

std::mutex g_mutex;
std::shared_ptr<DeskControl>& installed() {
    static std::shared_ptr<DeskControl> control = std::make_shared<NoDeskControl>();
    return control;
}

}  // namespace

std::shared_ptr<DeskControl> desk_control() {
    std::lock_guard lock(g_mutex);
    return installed();
}

void set_desk_control(std::shared_ptr<DeskControl> control) {
    std::lock_guard lock(g_mutex);
    installed() = control ? std::move(control) : std::make_shared<NoDeskControl>();
}

}  // namespace zephra::agents
