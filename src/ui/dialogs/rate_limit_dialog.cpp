#include "ui/dialogs/rate_limit_dialog.h"

#include "app/i18n/i18n.h"
#include "ui/window_icon.h"
#include "ui/dialogs/customer_support_dialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace zephra::ui {

namespace {
const char* kPrimary =
    "QPushButton { background:#6c5ce7; color:#fff; border:none; padding:6px 18px; border-radius:6px; }"
    "QPushButton:hover { background:#5a4cd4; }";
const char* kSecondary =
    "QPushButton { background:#f5f5f7; color:#1a1a2e; border:1px solid #e0e0e6; padding:6px 18px;"
    " border-radius:6px; }"
    "QPushButton:hover { background:#eaeaef; }";
}  // namespace

RateLimitDialog::RateLimitDialog(QWidget* parent) : QDialog(parent) {
    if (const QIcon icon = window_icon_for(parent); !icon.isNull()) setWindowIcon(icon);
    setWindowTitle(qtr("error.rate_limit.title"));
    setModal(true);
    setMinimumWidth(480);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(20, 18, 20, 14);
    col->setSpacing(12);
    auto* heading = new QLabel(QStringLiteral("<b>") + qtr("error.rate_limit.heading").toHtmlEscaped() +
                                   QStringLiteral("</b>"),
                               this);
    heading->setTextFormat(Qt::RichText);
    heading->setStyleSheet(QStringLiteral("font-size:15px; color:#dc2626;"));
    auto* body = new QLabel(qtr("error.rate_limit.body"), this);
    body->setWordWrap(true);
    body->setStyleSheet(QStringLiteral("color:#1a1a2e;"));
    col->addWidget(heading);
    col->addWidget(body);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    contact_btn = new QPushButton(qtr("error.rate_limit.contact"), this);
    contact_btn->setStyleSheet(QString::fromLatin1(kSecondary));
    contact_btn->setAutoDefault(false);
    ok_btn = new QPushButton(qtr("error.rate_limit.ok"), this);
    ok_btn->setStyleSheet(QString::fromLatin1(kPrimary));
    ok_btn->setDefault(true);
    row->addWidget(contact_btn);
    row->addWidget(ok_btn);
    col->addLayout(row);
    connect(ok_btn, &QPushButton::clicked, this, &QDialog::accept);
    connect(contact_btn, &QPushButton::clicked, this, [this] {
        QPointer<QWidget> poster_parent(window());
        accept();
        QTimer::singleShot(0, qApp, [poster_parent] { show_customer_support_dialog(poster_parent); });
    });
}

void show_rate_limit_dialog(QWidget* parent) {
    auto* dlg = new RateLimitDialog(parent);
    dlg->setAttribute(Qt::WA_DeleteOnClose, false);
    dlg->exec();
    // Kept until the event loop turns, so the poster can open over it.
    dlg->deleteLater();
}

}  // namespace zephra::ui
