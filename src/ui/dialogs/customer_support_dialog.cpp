#include "ui/dialogs/customer_support_dialog.h"

#include "app/i18n/i18n.h"
#include "ui/window_icon.h"
#include "ui/ui_services.h"
#include "app/diag/console.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zephra::ui {

CustomerSupportDialog::CustomerSupportDialog(QWidget* parent) : QDialog(parent) {
    const QString path = ui_asset_path(QStringLiteral("assets/customer_support_qr.png"));
    QPixmap poster(path);
    if (poster.isNull())
        throw std::runtime_error("Customer support QR image missing: " + path.toStdString());
    if (const QIcon icon = window_icon_for(parent); !icon.isNull()) setWindowIcon(icon);
    setWindowTitle(qtr("settings.contact_support"));
    setModal(true);
    setStyleSheet(QStringLiteral("background:#ffffff;"));
    const int w = std::max(1, static_cast<int>(std::lround(poster.width() * SUPPORT_POSTER_SCALE)));
    const int h = std::max(1, static_cast<int>(std::lround(poster.height() * SUPPORT_POSTER_SCALE)));
    const QPixmap scaled = poster.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(SUPPORT_POSTER_MARGIN, SUPPORT_POSTER_MARGIN, SUPPORT_POSTER_MARGIN,
                            SUPPORT_POSTER_MARGIN);
    image_label = new QLabel(this);
    image_label->setPixmap(scaled);
    image_label->setAlignment(Qt::AlignCenter);
    col->addWidget(image_label, 0, Qt::AlignCenter);
    setFixedSize(scaled.width() + 2 * SUPPORT_POSTER_MARGIN, scaled.height() + 2 * SUPPORT_POSTER_MARGIN);
}

void show_customer_support_dialog(QWidget* parent) {
    try {
        CustomerSupportDialog dlg(parent);
        dlg.exec();
    } catch (const std::exception& e) {
        diag::console_error_printf("[support] %s\n", e.what());
    }
}

}  // namespace zephra::ui
