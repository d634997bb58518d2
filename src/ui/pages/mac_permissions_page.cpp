#include "ui/pages/mac_permissions_page.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>

#include "app/platform/platform.h"
#include "ui/style/host_os.h"

namespace zephra::ui {

namespace {

struct Meta {
    const char* icon;
    const char* title;
    const char* reason;
    const char* action;
};

const std::map<std::string, Meta>& perm_meta() {
    static const std::map<std::string, Meta> m = {
        {"screen_recording",
         {"📹", "屏幕录制", "Desk Control 截图、屏幕录制都需要。缺失时 desk control 工具无法工作。", "授权"}},
        {"accessibility",
         {"🖱", "辅助功能", "Desk Control 控制鼠标、键盘需要。缺失时 desk control 工具无法工作。", "打开系统设置"}},
        {"input_monitoring",
         {"⌨\uFE0E", "输入监控", "屏幕录制（学习模式录屏）需要监听键鼠事件。缺失时录屏功能不可用，其它不受影响。",
          "打开系统设置"}},
    };
    return m;
}

const char* kPrimaryQss =
    "QPushButton { background:#6c5ce7; color:white; border:none; border-radius:9px; font-size:13px; "
    "font-weight:600; padding:0 18px; }QPushButton:hover { background:#5a4cd4; }QPushButton:pressed { "
    "background:#4f43c4; }QPushButton:disabled { background:#d8d4f7; color:#ffffff; }";
const char* kSecondaryQss =
    "QPushButton { background:transparent; color:#4a4a5a; border:1.5px solid #d8d8e0; border-radius:9px; "
    "font-size:13px; font-weight:600; padding:0 18px; }QPushButton:hover { background:#eeeef2; "
    "border-color:#c2c2ce; color:#1a1a2e; }QPushButton:pressed { background:#e4e4ea; }QPushButton:disabled { "
    "color:#b8b8c2; border-color:#e6e6ee; }";
const char* kGhostQss =
    "QPushButton { background:transparent; color:#6c5ce7; border:none; font-size:13px; font-weight:600; "
    "padding:0 12px; }QPushButton:hover { color:#4f43c4; }";

// The permission of a status key ("screen_recording", ...); none for others.
std::optional<platform::Permission> permission_named(const std::string& name) {
    for (platform::Permission p : platform::kAllPermissions)
        if (name == platform::permission_value(p)) return p;
    return std::nullopt;
}

}  // namespace

PermissionServices& permission_services() {
    // The platform layer's answers: systems without privacy permissions
    // answer "granted" and open nothing.
    static PermissionServices s{
        [](const std::string& name) {
            const auto p = permission_named(name);
            return std::string(platform::status_text(p ? platform::permission_status(*p) : platform::Status::unknown));
        },
        [](const std::string& name) {
            if (const auto p = permission_named(name)) platform::request_permission(*p);
        },
        [](const std::string& name) {
            if (const auto p = permission_named(name)) platform::open_privacy_settings(*p);
        },
        [] { return on_macos(); },
    };
    return s;
}

_StatusBadge::_StatusBadge(QWidget* parent) : QLabel(QStringLiteral("…"), parent) {
    setFixedHeight(24);
    setAlignment(Qt::AlignCenter);
    setMinimumWidth(72);
}

void _StatusBadge::set_status(const std::string& status) {
    QString text, colours;
    if (status == "granted") {
        text = QStringLiteral("已授权");
        colours = QStringLiteral("color:#1f7a3a; background:#e7f5ec; border:1px solid #c7e6d2;");
    } else if (status == "denied") {
        text = QStringLiteral("未授权");
        colours = QStringLiteral("color:#a72a2a; background:#fdecec; border:1px solid #f5c8c8;");
    } else {
        text = QStringLiteral("未知");
        colours = QStringLiteral("color:#5e6770; background:#eef0f3; border:1px solid #d8dde3;");
    }
    setText(text);
    setStyleSheet(QStringLiteral("QLabel { ") + colours +
                  QStringLiteral(" border-radius:12px; padding:0 10px; font-size:12px; font-weight:600; }"));
}

_PermissionRow::_PermissionRow(std::string perm, QWidget* parent) : QFrame(parent), permission(std::move(perm)) {
    setObjectName(QStringLiteral("perm_row"));
    setStyleSheet(QStringLiteral("#perm_row { background:transparent; border:none; }"));
    const Meta& meta = perm_meta().at(permission);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 14, 0, 14);
    row->setSpacing(14);
    auto* icon = new QLabel(QString::fromUtf8(meta.icon), this);
    icon->setFixedSize(40, 40);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral(
        "QLabel { background:#f0eefc; border-radius:20px; font-size:20px; color:#4a3fb5; }"));
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    auto* title = new QLabel(QString::fromUtf8(meta.title), this);
    title->setStyleSheet(
        QStringLiteral("color:#1a1a2e; font-size:14px; font-weight:600; background:transparent;"));
    auto* reason = new QLabel(QString::fromUtf8(meta.reason), this);
    reason->setWordWrap(true);
    reason->setStyleSheet(QStringLiteral("color:#7a7a8c; font-size:12px; background:transparent;"));
    texts->addWidget(title);
    texts->addWidget(reason);
    badge = new _StatusBadge(this);
    action_btn = new QPushButton(QString::fromUtf8(meta.action), this);
    action_btn->setFixedHeight(32);
    action_btn->setCursor(Qt::PointingHandCursor);
    action_btn->setStyleSheet(QString::fromLatin1(kSecondaryQss));
    row->addWidget(icon);
    row->addLayout(texts, 1);
    row->addWidget(badge, 0, Qt::AlignVCenter);
    row->addWidget(action_btn);
    connect(action_btn, &QPushButton::clicked, this, [this] {
        if (permission == "screen_recording")
            permission_services().request(permission);
        else
            permission_services().open_settings(permission);
    });
}

std::string _PermissionRow::refresh() {
    const std::string s = permission_services().status(permission);
    badge->set_status(s);
    action_btn->setEnabled(s != "granted");
    return s;
}

bool MacPermissionsPage::needs_to_show() {
    if (!permission_services().is_macos()) return false;
    for (const auto& p : PAGE_PERMISSIONS)
        if (permission_services().status(p) != "granted") return true;
    return false;
}

MacPermissionsPage::MacPermissionsPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("mac_perm_page"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#mac_perm_page { background:#f5f5f7; }"));
    QWidget* card = _build_card();
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(40, 32, 40, 28);
    col->setSpacing(0);
    _build_header(col, card);
    _build_rows(col, card);
    _build_buttons(col, card);
    _build_restart_box(col, card);
    _center_card(card);

    connect(recheck_btn, &QPushButton::clicked, this, &MacPermissionsPage::refresh_all);
    connect(later_btn, &QPushButton::clicked, this, &MacPermissionsPage::proceed);
    connect(quit_btn, &QPushButton::clicked, qApp, &QApplication::quit);
    _start_watching();
}

// The white card with its shadow that holds the page's content.
QWidget* MacPermissionsPage::_build_card() {
    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("perm_card"));
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setMinimumWidth(560);
    card->setMaximumWidth(640);
    card->setStyleSheet(
        QStringLiteral("#perm_card { background:#ffffff; border:1px solid #ececf2; border-radius:16px; }"));
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(28);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 28));
    card->setGraphicsEffect(shadow);
    return card;
}

void MacPermissionsPage::_build_header(QVBoxLayout* col, QWidget* card) {
    auto* title = new QLabel(QStringLiteral("授权 Zephra 访问 macOS 系统权限"), card);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(
        QStringLiteral("font-size:19px; font-weight:700; color:#1a1a2e; background:transparent;"));
    col->addWidget(title);
    col->addSpacing(6);
    auto* intro = new QLabel(QStringLiteral("Desk Control 与屏幕录制依赖系统授权。授权后 Zephra 不会上传屏幕内容到第三方 "
                                            "——截图仅用于发送给你选定的 LLM。"),
                             card);
    intro->setWordWrap(true);
    intro->setAlignment(Qt::AlignCenter);
    intro->setStyleSheet(QStringLiteral("color:#9a9ab0; font-size:12.5px; background:transparent;"));
    col->addWidget(intro);
    col->addSpacing(12);
}

// One row per permission, divided by thin lines.
void MacPermissionsPage::_build_rows(QVBoxLayout* col, QWidget* card) {
    for (std::size_t i = 0; i < PAGE_PERMISSIONS.size(); ++i) {
        if (i > 0) {
            auto* divider = new QFrame(card);
            divider->setFixedHeight(1);
            divider->setStyleSheet(QStringLiteral("background:#eeeef2; border:none;"));
            col->addWidget(divider);
        }
        auto* row = new _PermissionRow(PAGE_PERMISSIONS[i], card);
        rows_.push_back(row);
        col->addWidget(row);
    }
    col->addSpacing(20);
}

void MacPermissionsPage::_build_buttons(QVBoxLayout* col, QWidget* card) {
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(10);
    recheck_btn = new QPushButton(QStringLiteral("重新检查"), card);
    recheck_btn->setFixedHeight(36);
    recheck_btn->setCursor(Qt::PointingHandCursor);
    recheck_btn->setStyleSheet(QString::fromLatin1(kGhostQss));
    later_btn = new QPushButton(QStringLiteral("稍后再说"), card);
    later_btn->setFixedHeight(36);
    later_btn->setCursor(Qt::PointingHandCursor);
    later_btn->setStyleSheet(QString::fromLatin1(kSecondaryQss));
    bottom->addWidget(recheck_btn);
    bottom->addStretch(1);
    bottom->addWidget(later_btn);
    col->addLayout(bottom);
}

// The hidden box shown instead of the rows once a restart is required.
void MacPermissionsPage::_build_restart_box(QVBoxLayout* col, QWidget* card) {
    restart_box_ = new QWidget(card);
    auto* rcol = new QVBoxLayout(restart_box_);
    rcol->setContentsMargins(0, 0, 0, 0);
    auto* msg = new QLabel(QStringLiteral("✅ 屏幕录制权限已授权\n\nmacOS 需要 Zephra 重启才能让新授予的屏幕录制权限生效。\n"
                                          "请退出后再次打开 Zephra。"),
                           restart_box_);
    QFont f = msg->font();
    f.setPointSize(13);
    msg->setFont(f);
    msg->setWordWrap(true);
    msg->setAlignment(Qt::AlignCenter);
    msg->setStyleSheet(QStringLiteral("color:#1a1a2e; background:transparent;"));
    rcol->addWidget(msg);
    rcol->addSpacing(16);
    quit_btn = new QPushButton(QStringLiteral("退出 Zephra"), restart_box_);
    quit_btn->setFixedHeight(40);
    quit_btn->setMinimumWidth(160);
    quit_btn->setCursor(Qt::PointingHandCursor);
    quit_btn->setStyleSheet(QString::fromLatin1(kPrimaryQss));
    rcol->addWidget(quit_btn, 0, Qt::AlignHCenter);
    restart_box_->hide();
    col->addWidget(restart_box_);
}

void MacPermissionsPage::_center_card(QWidget* card) {
    auto* mid = new QHBoxLayout;
    mid->addStretch(1);
    mid->addWidget(card);
    mid->addStretch(1);
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);
    outer->addLayout(mid);
    outer->addStretch(1);
}

// The statuses seen on opening (a screen-recording grant after them needs a
// restart), then a re-check every 2 s.
void MacPermissionsPage::_start_watching() {
    for (const auto& p : PAGE_PERMISSIONS) initial_[p] = permission_services().status(p);
    timer_ = new QTimer(this);
    timer_->setInterval(2000);
    connect(timer_, &QTimer::timeout, this, &MacPermissionsPage::refresh_all);
    timer_->start();
    refresh_all();
}

void MacPermissionsPage::refresh_all() {
    if (restart_required_) return;
    bool all = true;
    for (auto* row : rows_)
        if (row->refresh() != "granted") all = false;
    const std::string screen = permission_services().status("screen_recording");
    if (initial_["screen_recording"] != "granted" && screen == "granted") {
        _enter_restart_required_state();
        return;
    }
    if (all) {
        timer_->stop();
        // Delivered from the event loop, so a page that finds everything
        // granted while it is being built still leads on once the window
        // has connected to it.
        QTimer::singleShot(0, this, &MacPermissionsPage::proceed);
    }
}

void MacPermissionsPage::_enter_restart_required_state() {
    restart_required_ = true;
    timer_->stop();
    for (auto* row : rows_) row->hide();
    recheck_btn->hide();
    later_btn->hide();
    restart_box_->show();
}

}  // namespace zephra::ui
