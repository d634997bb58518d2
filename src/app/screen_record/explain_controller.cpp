#include "app/screen_record/explain_controller.h"

#include "app/diag/console.h"
#include "app/platform/win/win_hotkey.h"
#include "app/screen_record/recorder.h"
#include "app/utils/numfmt.h"

#include <chrono>

namespace zephra::screen_record {

namespace {

ExplainPromptFactory& prompt_factory() {
    static ExplainPromptFactory f;
    return f;
}

std::optional<platform::OsFamily>& os_override() {
    static std::optional<platform::OsFamily> os;
    return os;
}

platform::OsFamily os() { return os_override().value_or(platform::kOsFamily); }

std::function<double()>& clock_override() {
    static std::function<double()> c;
    return c;
}

double wall_now() {
    if (clock_override()) return clock_override()();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void say(const std::string& line) { diag::console_line("[ExplainController] " + line); }

}  // namespace

void set_explain_prompt_factory(ExplainPromptFactory factory) { prompt_factory() = std::move(factory); }

GlobalHotkeyHook& global_hotkey_hook() {
    static GlobalHotkeyHook h = [] {
        if constexpr (platform::kIsWindows) return GlobalHotkeyHook{platform::win::add_hotkey, platform::win::remove_hotkey};
        return GlobalHotkeyHook{[](const std::string&, std::function<void()>, bool) -> int {
                                    throw std::runtime_error("no global hotkey hook on this system");
                                },
                                [](int) {}};
    }();
    return h;
}

void ExplainController::set_os_for_tests(std::optional<platform::OsFamily> o) { os_override() = o; }
void ExplainController::set_clock_for_tests(std::function<double()> clock) { clock_override() = std::move(clock); }

ExplainController::ExplainController(DesktopRecorder* recorder, QObject* parent)
    : QObject(parent), _recorder(recorder) {
    _hotkey_poll.setInterval(50);
    connect(&_hotkey_poll, &QTimer::timeout, this, &ExplainController::_poll);
}

ExplainController::~ExplainController() {
    if (_dialog) {
        _dialog->on_submitted = nullptr;
        _dialog->on_cancelled = nullptr;
    }
}

void ExplainController::install() {
    switch (os()) {
        case platform::OsFamily::macos:
            try {
                _recorder->events().set_explain_hotkey_callback([this] { _queue_hotkey(); });
                _hotkey_poll.start();
                say("Alt+I hooked (Option+I via input monitor)");
            } catch (const std::exception& e) {
                say(std::string("Alt+I hook failed: ") + e.what());
            }
            break;
        case platform::OsFamily::windows: {
            // The trailing I is swallowed so it reaches no window, not even
            // the prompt about to open.
            auto& hook = global_hotkey_hook();
            try {
                try {
                    _hotkey_handle = hook.add("alt+i", [this] { _queue_hotkey(); }, true);
                } catch (const std::invalid_argument&) {
                    _hotkey_handle = hook.add("alt+i", [this] { _queue_hotkey(); }, false);
                }
            } catch (const std::exception& e) {
                say(std::string("hotkey register failed: ") + e.what());
                _hotkey_handle.reset();
            }
            _hotkey_poll.start();
            break;
        }
        case platform::OsFamily::linux_like:
            break;  // no explanations on other desktops
    }
}

void ExplainController::uninstall() {
    if (os() == platform::OsFamily::macos) {
        _hotkey_poll.stop();
        _hotkey_pending = false;
        try {
            _recorder->events().set_explain_hotkey_callback(nullptr);
        } catch (...) {
        }
    }
    _hotkey_poll.stop();
    if (_hotkey_handle) {
        try {
            global_hotkey_hook().remove(*_hotkey_handle);
        } catch (...) {
        }
        _hotkey_handle.reset();
    }
    if (_dialog) {
        ExplainPrompt* d = _dialog;
        d->on_submitted = nullptr;
        d->on_cancelled = nullptr;
        try {
            d->close_prompt();
        } catch (...) {
        }
        _dispose_dialog();
    }
}

void ExplainController::_poll() {
    if (!_hotkey_pending) return;
    _hotkey_pending = false;
    if (!_recorder->is_running()) return;  // a chord after the stop is dropped
    _show_dialog();
}

void ExplainController::_show_dialog() {
    if (_dialog || !prompt_factory()) return;
    _suppress_open_ts = wall_now() - _HOTKEY_BACK_DATE_SECONDS;
    ExplainPrompt* d = prompt_factory()();
    if (!d) return;
    _dialog = d;
    d->on_submitted = [this](const std::string& text) {
        _close_suppress_range();
        try {
            _recorder->add_explain(text);
        } catch (const std::exception& e) {
            say(std::string("recorder.add_explain failed: ") + e.what());
        }
        _dispose_dialog();
    };
    d->on_cancelled = [this] {
        _close_suppress_range();
        _dispose_dialog();
    };
    d->show_centered();
    const auto [x, y] = d->position();
    say("explain dialog shown at (" + std::to_string(x) + ", " + std::to_string(y) +
        ") visible=" + (d->is_visible() ? "True" : "False"));
}

void ExplainController::_close_suppress_range() {
    if (!_suppress_open_ts) return;
    try {
        _recorder->mark_suppress(*_suppress_open_ts, wall_now() + _HOTKEY_FORWARD_DATE_SECONDS);
    } catch (const std::exception& e) {
        say(std::string("recorder.mark_suppress failed: ") + e.what());
    }
    _suppress_open_ts.reset();
}

void ExplainController::_dispose_dialog() {
    if (!_dialog) return;
    ExplainPrompt* d = _dialog;
    _dialog = nullptr;
    d->dispose();
}

}  // namespace zephra::screen_record
