#pragma once

// What the clipboard injection of every system shares: GUI-thread calls,
// the toolkit's view of the clipboard, the read-back check and the console
// line of an injection.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <optional>
#include <string>

#include "app/platform/clipboard_verify_p.h"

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

}  // namespace zephra::platform::clipboard_paste
