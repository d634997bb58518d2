#pragma once

// The explanation hotkey of a recording (Alt+I, Option+I on macOS): the
// chord arrives on an input thread, which only sets a flag; a 50 ms poll on
// the GUI thread opens the explanation prompt, hands the submitted text to
// the recorder and marks the prompt's keystrokes as suppressed input. The
// prompt itself is a window of the interface library, made through
// set_explain_prompt_factory.

#include "app/platform/os_facts.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace zephra::screen_record {

class DesktopRecorder;

inline constexpr double _HOTKEY_BACK_DATE_SECONDS = 0.4;
inline constexpr double _HOTKEY_FORWARD_DATE_SECONDS = 0.6;

// The prompt as the controller sees it. It ends with exactly one of
// on_submitted(text) or on_cancelled() unless close_prompt() ends it first.
class ExplainPrompt {
public:
    virtual ~ExplainPrompt() = default;
    virtual void show_centered() = 0;
    // Closes without a result.
    virtual void close_prompt() = 0;
    // Deletes the prompt later through the event loop.
    virtual void dispose() = 0;
    virtual std::pair<int, int> position() const = 0;
    virtual bool is_visible() const = 0;

    std::function<void(const std::string&)> on_submitted;
    std::function<void()> on_cancelled;
};
using ExplainPromptFactory = std::function<ExplainPrompt*()>;
void set_explain_prompt_factory(ExplainPromptFactory factory);

// The global chord hook of Windows: register (chord, callback, swallow) ->
// handle, throwing when it cannot; remove(handle). Replaceable by the
// platform layer and by tests.
struct GlobalHotkeyHook {
    std::function<int(const std::string& chord, std::function<void()> callback, bool suppress)> add;
    std::function<void(int handle)> remove;
};
GlobalHotkeyHook& global_hotkey_hook();

class ExplainController final : public QObject {
    Q_OBJECT
public:
    explicit ExplainController(DesktopRecorder* recorder, QObject* parent = nullptr);
    ~ExplainController() override;

    void install();
    void uninstall();

    // The input thread's entry: only raises the flag.
    void _queue_hotkey() { _hotkey_pending = true; }
    void _poll();
    void _show_dialog();

    bool hotkey_pending() const { return _hotkey_pending; }
    bool poll_active() const { return _hotkey_poll.isActive(); }
    ExplainPrompt* dialog() const { return _dialog; }
    std::optional<int> hotkey_handle() const { return _hotkey_handle; }

    // Tests only: pretend another operating system (empty restores it).
    static void set_os_for_tests(std::optional<platform::OsFamily> os);
    // Tests only: the wall clock in seconds.
    static void set_clock_for_tests(std::function<double()> clock);

private:
    void _close_suppress_range();
    void _dispose_dialog();

    DesktopRecorder* _recorder;
    std::optional<int> _hotkey_handle;
    ExplainPrompt* _dialog = nullptr;
    std::optional<double> _suppress_open_ts;
    std::atomic<bool> _hotkey_pending{false};
    QTimer _hotkey_poll;
};

}  // namespace zephra::screen_record
