#include "ui/overlays/capture_exclude.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include "app/data/user_options.h"
#include "app/platform/platform.h"
#include "ui/platform_window.h"

namespace zephra::ui::capture_exclude {

namespace {

QList<QPointer<QWidget>>& registry() {
    static QList<QPointer<QWidget>> widgets;
    return widgets;
}

std::function<bool(QWidget*, bool)>& platform_call() {
    static std::function<bool(QWidget*, bool)> call;
    return call;
}

bool call_platform(QWidget* w, bool excluded) {
    if (platform_call()) return platform_call()(w, excluded);
    PlatformWindow window(w->windowHandle());
    return platform::set_window_capture_excluded(window.handle(), excluded);
}

void drop_dead() { registry().removeIf([](const QPointer<QWidget>& p) { return p.isNull(); }); }

}  // namespace

void set_platform_call(std::function<bool(QWidget*, bool)> call) { platform_call() = std::move(call); }

void apply(QWidget* widget) {
    if (!widget) return;
    drop_dead();
    bool known = false;
    for (const QPointer<QWidget>& p : registry()) known = known || p == widget;
    if (!known) registry().append(widget);
    call_platform(widget, !user_options::get_streamer_mode());
}

int reapply_all() {
    drop_dead();
    const bool wanted = !user_options::get_streamer_mode();
    const QList<QPointer<QWidget>> snapshot = registry();
    int ok = 0;
    for (const QPointer<QWidget>& p : snapshot)
        if (p && call_platform(p, wanted)) ++ok;
    return ok;
}

int registered_count() {
    drop_dead();
    return static_cast<int>(registry().size());
}

}  // namespace zephra::ui::capture_exclude
