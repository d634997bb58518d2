#include "ui/dialogs/wrapped_text_fit.h"

#include <QEvent>
#include <QLayout>
#include <QObject>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace zephra::ui {

namespace {

class WrappedTextFit final : public QObject {
public:
    explicit WrappedTextFit(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_) return false;
        switch (event->type()) {
            case QEvent::Show:  // before the dialog centres itself, so it centres the fitted size
                _fit(false);
                break;
            case QEvent::Resize:
            case QEvent::LayoutRequest:
                if (window_->isVisible()) _fit(event->type() == QEvent::LayoutRequest);
                break;
            default:
                break;
        }
        return false;
    }

private:
    // The height the layout needs at the window's width, within the screen.
    int _needed_height() const {
        QLayout* layout = window_->layout();
        if (!layout || !layout->hasHeightForWidth()) return -1;
        int need = layout->totalHeightForWidth(window_->width());
        if (const QScreen* screen = window_->screen()) {
            const int frame = std::max(0, window_->frameGeometry().height() - window_->height());
            need = std::min(need, screen->availableGeometry().height() - frame);
        }
        return need;
    }

    void _fit(bool text_changed) {
        const int need = _needed_height();
        if (need <= 0) return;
        // An explicit minimum: the layout keeps it instead of dropping it.
        if (window_->minimumHeight() != need) window_->setMinimumHeight(need);
        if (window_->height() < need) {
            window_->resize(window_->width(), need);
        } else if (text_changed && window_->height() > need && window_->height() == fitted_) {
            // Shorter text: back to the fitting height, unless the user
            // chose another one since it was last fitted.
            window_->resize(window_->width(), need);
        }
        if (window_->height() == need) fitted_ = need;
    }

    QWidget* window_;
    int fitted_ = -1;
};

}  // namespace

void keep_wrapped_text_whole(QWidget* window) {
    if (window) new WrappedTextFit(window);
}

}  // namespace zephra::ui
