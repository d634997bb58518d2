#include "ui/pages/login_page.h"

#include "app/account/auth.h"
#include "app/i18n/i18n.h"
#include "app/net/wire_settings.h"
#include "ui/ui_services.h"
#include "app/diag/console.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace zephra::ui {

namespace {

const char* kPrimaryQss =
    "QPushButton { background:#6c5ce7; color:white; border:none; border-radius:9px; font-size:14px; "
    "font-weight:600; }QPushButton:hover { background:#5a4cd4; }QPushButton:pressed { background:#4f43c4; }"
    "QPushButton:disabled { background:#bcb6ee; }";
const char* kLinkBtnQss =
    "QPushButton { background:transparent; color:#6c5ce7; border:none; font-size:12px; "
    "text-decoration:underline; }QPushButton:hover { color:#5a4cd4; }QPushButton:disabled { color:#bcb6ee; }";
const char* kHintQss = "color:#7a7a94; font-size:12px; background:transparent;";

QLabel* centred_label(const QString& text, const char* style, QWidget* parent, bool wrap = true) {
    auto* l = new QLabel(text, parent);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(wrap);
    l->setStyleSheet(QString::fromLatin1(style));
    return l;
}

}  // namespace

std::function<std::pair<bool, std::string>()>& browser_login_call() {
    static std::function<std::pair<bool, std::string>()> f = [] { return auth::login_with_browser(); };
    return f;
}

std::vector<std::string> missing_sign_in_settings() {
    std::vector<std::string> missing;
    if (auth::_issuer().empty()) missing.emplace_back("ZEPHRA_LOGTO_ISSUER_BASE");
    if (auth::_client_id().empty()) missing.emplace_back("ZEPHRA_LOGTO_CLIENT_ID");
    if (wire_settings::API_BASE_URL.empty()) missing.emplace_back("ZEPHRA_API_BASE_URL");
    return missing;
}

// ---------------------------------------------------------------------------

_LoginWorker::_LoginWorker(QObject* parent) : QObject(parent) {}

void _LoginWorker::start() {
    auto state = state_;
    {
        std::lock_guard lock(state->m);
        state->started = true;
    }
    QPointer<_LoginWorker> self(this);
    // A plain daemon thread: a QThread still running when the application
    // is torn down would end the process with a fatal error.
    std::thread([state, self] {
        std::pair<bool, std::string> r;
        try {
            r = browser_login_call()();
        } catch (const std::exception& e) {
            diag::console_error_printf("[login] browser login worker failed: %s\n", e.what());
            r = {false, auth::connect_error_message(std::current_exception())};
        } catch (...) {
            r = {false, auth::connect_error_message(std::current_exception())};
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, r] {
                if (self) emit self->finished(r.first, QString::fromStdString(r.second));
            },
            Qt::QueuedConnection);
        {
            std::lock_guard lock(state->m);
            state->ended = true;
        }
        state->cv.notify_all();
    }).detach();
}

bool _LoginWorker::alive() const {
    std::lock_guard lock(state_->m);
    return state_->started && !state_->ended;
}

bool _LoginWorker::wait(double seconds) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                               [this] { return !state_->started || state_->ended; });
}

// ---------------------------------------------------------------------------

LoginPage::LoginPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("login_page"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#login_page { background:#f5f5f7; }"));

    QWidget* card = _build_card();
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(34, 30, 34, 28);
    col->setSpacing(12);
    _build_header(col, card);
    _build_actions(col, card);
    _center_card(card);

    connect(login_btn, &QPushButton::clicked, this, &LoginPage::_start_login_async);
    connect(copy_btn, &QPushButton::clicked, this, &LoginPage::_copy_link);
    _check_configuration();
}

// The white card with its shadow that holds the page's content.
QWidget* LoginPage::_build_card() {
    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("login_card"));
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setFixedWidth(400);
    card->setStyleSheet(
        QStringLiteral("#login_card { background:#ffffff; border:1px solid #ececf2; border-radius:16px; }"));
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(28);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 28));
    card->setGraphicsEffect(shadow);
    return card;
}

// Logo, title, subtitle and the browser hints.
void LoginPage::_build_header(QVBoxLayout* col, QWidget* card) {
    QPixmap logo(ui_asset_path(QStringLiteral("icon.png")));
    if (!logo.isNull()) {
        auto* l = new QLabel(card);
        l->setPixmap(logo.scaled(46, 46, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        l->setAlignment(Qt::AlignCenter);
        l->setStyleSheet(QStringLiteral("background:transparent;"));
        col->addWidget(l);
        col->addSpacing(4);
    }
    col->addWidget(centred_label(qtr("auth.dialog_title"),
                                 "font-size:19px; font-weight:700; color:#1a1a2e; background:transparent;", card,
                                 false));
    col->addWidget(
        centred_label(qtr("auth.subtitle"), "color:#9a9ab0; font-size:12.5px; background:transparent;", card));
    hint_lbl = centred_label(qtr("auth.browser_hint"), kHintQss, card);
    waiting_lbl = centred_label(qtr("auth.browser_waiting"), kHintQss, card);
    waiting_lbl->hide();
    col->addWidget(hint_lbl);
    col->addWidget(waiting_lbl);
    col->addSpacing(12);
}

// The error line, the sign-in button and the hidden copy-link button.
void LoginPage::_build_actions(QVBoxLayout* col, QWidget* card) {
    error_lbl = centred_label(QString(), "color:#c0392b; font-size:12px; background:transparent;", card);
    error_lbl->setTextFormat(Qt::PlainText);  // may hold what the sign-in server answered
    error_lbl->hide();
    col->addWidget(error_lbl);
    col->addSpacing(8);
    login_btn = new QPushButton(qtr("auth.login_with_browser"), card);
    login_btn->setFixedHeight(40);
    login_btn->setCursor(Qt::PointingHandCursor);
    login_btn->setDefault(true);
    login_btn->setStyleSheet(QString::fromLatin1(kPrimaryQss));
    col->addWidget(login_btn);
    copy_btn = new QPushButton(qtr("auth.copy_login_link"), card);
    copy_btn->setCursor(Qt::PointingHandCursor);
    copy_btn->setStyleSheet(QString::fromLatin1(kLinkBtnQss));
    copy_btn->hide();
    col->addWidget(copy_btn, 0, Qt::AlignHCenter);
}

void LoginPage::_center_card(QWidget* card) {
    auto* mid = new QHBoxLayout;
    mid->addStretch(1);
    mid->addWidget(card);
    mid->addStretch(1);
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);
    outer->addLayout(mid);
    outer->addStretch(1);
}

// A build without the deployment settings cannot sign in at all: say which
// setting is missing now instead of failing after a click.
void LoginPage::_check_configuration() {
    const std::vector<std::string> missing = missing_sign_in_settings();
    if (missing.empty()) return;
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
    configured_ = false;
    login_btn->setEnabled(false);
    // The catalog's own message, with the missing build settings named.
    _show_error(qtr("auth.err_missing_logto_config") + QStringLiteral(" (") + QString::fromStdString(names) +
                QStringLiteral(")"));
}

LoginPage::~LoginPage() {
    if (worker_ && worker_->alive()) auth::cancel_browser_login();
}

void LoginPage::_set_busy(bool busy) {
    busy_ = busy;
    login_btn->setEnabled(!busy && configured_);
    login_btn->setText(busy ? qtr("auth.working") : qtr("auth.login_with_browser"));
    hint_lbl->setVisible(!busy);
    waiting_lbl->setVisible(busy);
    copy_btn->setVisible(busy);
    copy_btn->setEnabled(busy);
    if (busy) error_lbl->hide();
}

void LoginPage::_show_error(const QString& message) {
    error_lbl->setText(message);
    if (!message.isEmpty()) error_lbl->show();
}

void LoginPage::_start_login_async() {
    if (!configured_) return;
    if (worker_ && worker_->alive()) return;
    _set_busy(true);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    auto* w = new _LoginWorker(this);
    worker_ = w;
    connect(w, &_LoginWorker::finished, this, &LoginPage::_on_finished);
    connect(w, &_LoginWorker::finished, w, [this, w] {
        if (worker_ == w) worker_ = nullptr;
        w->deleteLater();
    });
    w->start();
}

void LoginPage::_on_finished(bool ok, const QString& payload) {
    _set_busy(false);
    if (ok)
        emit logged_in();
    else
        _show_error(payload);
}

void LoginPage::stop_login(double wait_s) {
    auth::cancel_browser_login();
    if (worker_ && worker_->alive()) {
        if (!worker_->wait(wait_s)) {
            diag::console_error_printf("[login] browser-login thread still running after %.1fs\n", std::max(0.0, wait_s));
        }
    }
    if (worker_) {
        worker_->disconnect(this);
        worker_->deleteLater();
    }
    worker_ = nullptr;
    _set_busy(false);
}

void LoginPage::closeEvent(QCloseEvent* e) {
    stop_login();
    QWidget::closeEvent(e);
}

void LoginPage::_copy_link() {
    const QString url = QString::fromStdString(auth::get_pending_login_url()).trimmed();
    if (url.isEmpty()) {
        _show_error(qtr("auth.copy_login_link_empty"));
        return;
    }
    QGuiApplication::clipboard()->setText(url);
    const QString before = copy_btn->text();
    copy_btn->setText(qtr("auth.copy_login_link_done"));
    QPointer<QPushButton> btn(copy_btn);
    QTimer::singleShot(2500, copy_btn, [btn, before] {
        if (btn) btn->setText(before);
    });
}

}  // namespace zephra::ui
