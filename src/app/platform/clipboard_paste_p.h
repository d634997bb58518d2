#pragma once

// What the clipboard injection of every system shares: GUI-thread calls,
// the toolkit's view of the clipboard, the read-back check and the console
// line of an injection.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <optional>
#include <string>

namespace zephra::platform::clipboard_paste {

// Runs `f` on the GUI thread and answers its result: directly when already
// there, else through a blocking queued call. `fallback` when there is no
// application object.
template <typename R, typename F>
R _on_gui(R fallback, F&& f) {
    auto* app = QCoreApplication::instance();
    if (!app) return fallback;
    if (QThread::currentThread() == app->thread()) return f();
    R result = fallback;
    QMetaObject::invokeMethod(app, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

// The toolkit's clipboard text, read on the GUI thread; nothing without a GUI
// application or without text.
std::optional<std::string> _read_clipboard_toolkit();

// Whether the system clipboard (`read_system`) holds `expected` (both
// normalised); unless `system_only`, the toolkit's clipboard must agree too
// when it has text at all.
bool _clipboards_hold(const std::string& expected, std::optional<std::string> (*read_system)(), bool system_only);

// One console line for an injection of (normalised) `text`: the count of
// characters, and a short preview in developer mode only.
void _announce_inject(const std::string& text);

}  // namespace zephra::platform::clipboard_paste
