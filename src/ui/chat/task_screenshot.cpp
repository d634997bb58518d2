#include "ui/chat/task_screenshot.h"

#include "app/chat/mcp_task_run.h"
#include "ui/chat/chat_widget.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace zephra::ui {

namespace {

// Past the column's own delayed scroll, so the row it scrolls to is in view.
constexpr int kSettleMs = ChatWidget::kScrollDelayMs + 30;

}  // namespace

void install_task_screenshot_wait() {
    mcp_after_repaint() = [](std::function<void()> then) {
        QTimer::singleShot(kSettleMs, qApp, [then = std::move(then)] {
            // Layouts the turn's end changed are applied first, so the rows
            // it added have their place; repaint() then paints and flushes
            // each window before it returns.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && !w->isMinimized()) w->repaint();
            then();
        });
    };
}

}  // namespace zephra::ui
