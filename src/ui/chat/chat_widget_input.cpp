#include "ui/chat/chat_widget_input.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHash>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QSet>
#include <QStyle>
#include <QSvgRenderer>
#include <QTemporaryFile>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "app/i18n/i18n.h"
#include "app/platform/platform.h"
#include "ui/style/focus_mark.h"
#include "ui/style/host_os.h"
#include "ui/style/icons.h"
#include "ui/style/styles.h"

namespace zephra::ui {

// ---- icon helpers -------------------------------------------------------------------

QString _ICON_DIR() { return icon_dir(); }

QSvgRenderer* _svg_renderer(const QString& filename) { return svg_renderer(filename); }

QIcon _menu_icon(const QString& filename, int size) {
    // Kept for the process (pictures must not outlive the application object
    // in a static destructor).
    static auto* cache = new QHash<QString, QIcon>;
    const QString key = filename + QLatin1Char('@') + QString::number(size);
    auto it = cache->find(key);
    if (it != cache->end()) return it.value();
    QSvgRenderer* svg = _svg_renderer(filename);
    if (!svg || !svg->isValid()) return QIcon();
    QIcon icon;
    for (int px : {size, 2 * size}) {
        QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing, true);
        svg->render(&p, QRectF(0, 0, px, px));
        p.end();
        icon.addPixmap(QPixmap::fromImage(img));
    }
    cache->insert(key, icon);
    return icon;
}

QPixmap _green_check_pixmap(int size) {
    // Drawn at the first request's size and then kept, whatever later calls ask.
    static const QPixmap* pix = [size] {
        QPixmap p(size, size);
        p.fill(Qt::transparent);
        QPainter painter(&p);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPen pen(QColor(_MODE_CHECK_COLOR), 2.2);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.drawLine(QPointF(12, 4), QPointF(6, 11));
        painter.drawLine(QPointF(6, 11), QPointF(3, 8));
        painter.end();
        return new QPixmap(p);
    }();
    return *pix;
}

QIcon _MODE_CHEVRON_ICON() {
    static const QIcon* icon = new QIcon(_menu_icon(QStringLiteral("chevron-up.svg"), 12));
    return *icon;
}

QPixmap _rounded_pixmap(const QPixmap& pix, int radius) {
    if (pix.isNull()) return pix;
    QPixmap out(pix.size());
    out.setDevicePixelRatio(pix.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath clip;
    const QSizeF logical = QSizeF(pix.size()) / pix.devicePixelRatio();
    clip.addRoundedRect(QRectF(0, 0, logical.width(), logical.height()), radius, radius);
    p.setClipPath(clip);
    p.drawPixmap(0, 0, pix);
    return out;
}

namespace {

QSet<QString>& pasted_files() {
    static QSet<QString> files;
    return files;
}

std::function<bool()>& monitoring_check() {
    static std::function<bool()> check;
    return check;
}

}  // namespace

std::optional<QString> _save_clipboard_image_to_tmp(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/ovik_paste_XXXXXX.png"));
    file.setAutoRemove(false);
    if (!file.open()) return std::nullopt;
    const QString path = file.fileName();
    file.close();
    if (!image.save(path, "PNG")) {
        QFile::remove(path);
        return std::nullopt;
    }
    pasted_files().insert(path);
    return path;
}

bool is_pasted_image(const QString& path) { return pasted_files().contains(path); }

bool remove_pasted_image(const QString& path) {
    if (!pasted_files().remove(path)) return false;
    return QFile::remove(path);
}

void remove_all_pasted_images() {
    const QSet<QString> files = pasted_files();
    for (const QString& f : files) remove_pasted_image(f);
}

bool input_monitoring_granted() {
    if (monitoring_check()) return monitoring_check()();
    // The platform's answer; systems without privacy permissions (all but
    // macOS) answer "granted".
    return platform::permission_status(platform::Permission::INPUT_MONITORING) == platform::Status::granted;
}

void set_input_monitoring_check_for_tests(std::function<bool()> check) { monitoring_check() = std::move(check); }

// ---- send button ------------------------------------------------------------------------

SendButton::SendButton(QWidget* parent) : QPushButton(parent) {
    setObjectName(QStringLiteral("send_btn"));
    setFixedSize(36, 36);
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab; a click leaves the focus in the text.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover, true);
}

void SendButton::set_mode(const QString& mode) {
    if (mode != QLatin1String("send") && mode != QLatin1String("stop") && mode != QLatin1String("continue")) return;
    if (mode == mode_) return;
    mode_ = mode;
    update();
}

void SendButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    QColor fill("#1a1a24");
    if (!isEnabled()) {
        fill = QColor("#c8c8d0");
    } else if (isDown()) {
        fill = QColor("#111118");
    } else if (underMouse()) {
        fill = QColor("#2a2a34");
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(rect()));
    const QPointF c = QRectF(rect()).center();
    p.setBrush(Qt::white);
    if (mode_ == QLatin1String("stop")) {
        p.drawRoundedRect(QRectF(c.x() - 5.5, c.y() - 5.5, 11.0, 11.0), 2.5, 2.5);
    } else if (mode_ == QLatin1String("continue")) {
        const QPointF tri[] = {{c.x() - 4.5, c.y() - 7.0}, {c.x() - 4.5, c.y() + 7.0}, {c.x() + 7.0, c.y()}};
        p.drawPolygon(tri, 3);
    } else {
        QSvgRenderer* svg = _svg_renderer(QStringLiteral("send-plane.svg"));
        if (svg && svg->isValid()) svg->render(&p, QRectF(c.x() - 8 + 1.5, c.y() - 8, 16, 16));
    }
    if (hasFocus()) paint_focus_ring(p, QRectF(rect()));
}

// ---- pill button and mode menu -------------------------------------------------------------

_InputPillButton::_InputPillButton(const QString& text, const QIcon& icon, int icon_size, QWidget* parent)
    : QPushButton(text, parent) {
    setObjectName(QStringLiteral("input_pill_btn"));
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab; a click leaves the focus in the text, where typing
    // goes on, and the pill's focus outline shows only to a keyboard user.
    setFocusPolicy(Qt::TabFocus);
    if (!icon.isNull()) setIcon(icon);
    setIconSize(QSize(icon_size, icon_size));
}

_ModeMenu::_ModeMenu(QWidget* parent) : RoundedPopupMenu(parent) {
    setMinimumWidth(168);
    setLayoutDirection(Qt::LeftToRight);
    apply_popup_menu_style(this, MODE_MENU_QSS);
}

void _ModeMenu::rebuild(const QString& active_mode) {
    active_ = active_mode;
    clear();
    for (const QString& mode : {QStringLiteral("teach"), QStringLiteral("task")}) {
        QAction* a = addAction(qtr(mode == QLatin1String("teach") ? "mode.teach" : "mode.task"));
        a->setCheckable(true);
        a->setChecked(mode == active_mode);
        if (mode == active_mode) a->setIcon(QIcon(_green_check_pixmap()));
        connect(a, &QAction::triggered, this, [this, mode] {
            if (mode != active_) emit mode_selected(mode);
            close();
        });
    }
    enable_menu_icons(this);
}

// ---- the bar -------------------------------------------------------------------------------

ChatLineEdit::ChatLineEdit(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("input_container"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // The parts are made inside the box (see ChatWidget::_build_column).
    line_edit = new PasteAwareTextEdit(this);
    line_edit->setObjectName(QStringLiteral("input_edit"));
    connect(line_edit, &PasteAwareTextEdit::submit, this, &ChatLineEdit::submit);
    connect(line_edit, &PasteAwareTextEdit::image_pasted, this, &ChatLineEdit::image_pasted);
    connect(line_edit, &PasteAwareTextEdit::height_changed, this, [this](int) { _sync_height(); });
    line_edit->installEventFilter(this);

    mode_btn = new _InputPillButton(QString(), QIcon(), 16, this);
    connect(mode_btn, &QPushButton::clicked, this, &ChatLineEdit::_on_mode_btn_clicked);
    record_btn = new _InputPillButton(QString(), QIcon(), 12, this);
    record_btn->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(record_btn, &QPushButton::clicked, this, &ChatLineEdit::attach_recording_requested);
    connect(record_btn, &QWidget::customContextMenuRequested, this, &ChatLineEdit::_show_record_help_menu);
    image_btn = new _InputPillButton(qtr("chat.attach_image"), _menu_icon(QStringLiteral("image.svg"), 14), 14, this);
    connect(image_btn, &QPushButton::clicked, this, &ChatLineEdit::attach_image_requested);
    send_btn = new SendButton(this);
    connect(send_btn, &QPushButton::clicked, this, &ChatLineEdit::_on_send_btn_clicked);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(14, 12, 14, 10);
    v->setSpacing(8);
    v->addWidget(line_edit);
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(8);
    actions->addWidget(mode_btn, 0, Qt::AlignVCenter);
    actions->addWidget(record_btn, 0, Qt::AlignVCenter);
    actions->addWidget(image_btn, 0, Qt::AlignVCenter);
    actions->addStretch(1);
    actions->addWidget(send_btn, 0, Qt::AlignVCenter);
    v->addLayout(actions);

    if (on_macos() && !input_monitoring_granted()) {
        recording_allowed_ = false;
        record_btn->setEnabled(false);
        record_btn->setToolTip(QString::fromUtf8("需要「输入监控」权限才能录屏。\n"
                                                 "请在 系统设置 → 隐私与安全 → 输入监控 中授权 Zephra。"));
    }
    mode_menu_ = new _ModeMenu(this);
    mode_menu_->rebuild(QStringLiteral("task"));
    connect(mode_menu_, &_ModeMenu::mode_selected, this, &ChatLineEdit::_on_mode_selected);
    connect(&i18n(), &LanguageManager::language_changed, this, &ChatLineEdit::_on_language_changed);

    _refresh_mode_button();
    _refresh_record_button();
    _refresh_placeholder();
    _sync_height();
}

// The box's border takes the accent colour while its text has the focus.
bool ChatLineEdit::eventFilter(QObject* watched, QEvent* event) {
    if (watched == line_edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        setProperty("text_focus", event->type() == QEvent::FocusIn);
        style()->unpolish(this);
        style()->polish(this);
        update();
    }
    return QFrame::eventFilter(watched, event);
}

QString ChatLineEdit::text() const { return line_edit->toPlainText(); }

void ChatLineEdit::clear() { line_edit->clear(); }

void ChatLineEdit::setFocus() { line_edit->setFocus(); }

void ChatLineEdit::set_button_mode(const QString& mode) {
    const QString m = (mode == QLatin1String("stop") || mode == QLatin1String("continue")) ? mode : QStringLiteral("send");
    button_mode_ = m;
    send_btn->set_mode(m);
}

void ChatLineEdit::set_can_send(bool can_send) { send_btn->setEnabled(can_send); }

void ChatLineEdit::setEnabled(bool enabled) {
    enabled_ = enabled;
    line_edit->setEnabled(enabled);
    send_btn->setEnabled(enabled);
    image_btn->setEnabled(enabled);
    mode_btn->setEnabled(enabled && !teach_locked_);
    record_btn->setEnabled(enabled && recording_allowed_);
    mode_btn->update();
    record_btn->update();
    image_btn->update();
    send_btn->update();
}

void ChatLineEdit::set_teach_state(bool active, bool locked) {
    teach_active_ = active;
    teach_locked_ = locked;
    _refresh_mode_button();
    _refresh_placeholder();
}

void ChatLineEdit::set_welcome_empty(bool empty) {
    if (empty == welcome_empty_) return;
    welcome_empty_ = empty;
    _refresh_placeholder();
}

void ChatLineEdit::set_recording_active(bool active) {
    if (active == recording_look_) return;
    recording_look_ = active;
    _refresh_record_button();
}

void ChatLineEdit::_on_language_changed(const QString&) {
    _refresh_placeholder();
    _refresh_mode_button();
    _refresh_record_button();
    image_btn->setText(qtr("chat.attach_image"));
}

void ChatLineEdit::_sync_height() {
    const int chrome = 12 + 10 + _ACTIONS_ROW_H + 8;
    const int h = std::max(line_edit->height() + chrome, MIN_CONTAINER_H);
    if (h != height() || maximumHeight() != h) setFixedHeight(h);
}

void ChatLineEdit::_refresh_placeholder() {
    const bool welcome_text = welcome_empty_ || teach_active_;
    line_edit->setPlaceholderText(qtr(welcome_text ? "chat.input_placeholder" : "chat.input_placeholder_task"));
}

void ChatLineEdit::_refresh_mode_button() {
    mode_btn->setText(qtr(teach_active_ ? "mode.teach" : "mode.task"));
    if (!teach_locked_) {
        mode_btn->setIcon(_MODE_CHEVRON_ICON());
        mode_btn->setIconSize(QSize(12, 12));
        mode_btn->setLayoutDirection(Qt::RightToLeft);  // the chevron after the text
        mode_btn->setEnabled(enabled_);
        mode_btn->setCursor(Qt::PointingHandCursor);
        mode_menu_->rebuild(teach_active_ ? QStringLiteral("teach") : QStringLiteral("task"));
    } else {
        mode_btn->setIcon(QIcon());
        mode_btn->setLayoutDirection(Qt::LeftToRight);
        mode_btn->setEnabled(false);
        mode_btn->setCursor(Qt::ArrowCursor);
        if (mode_menu_->isVisible()) mode_menu_->hide();
    }
}

void ChatLineEdit::_refresh_record_button() {
    if (recording_look_) {
        record_btn->setIcon(_menu_icon(QStringLiteral("square-fill.svg"), 12));
        record_btn->setText(qtr("chat.recording_in_progress"));
    } else {
        record_btn->setIcon(_menu_icon(QStringLiteral("video.svg"), 12));
        record_btn->setText(qtr("chat.start_recording"));
    }
}

void ChatLineEdit::_on_send_btn_clicked() {
    if (button_mode_ == QLatin1String("stop")) {
        emit cancel();
    } else {
        emit submit();
    }
}

void ChatLineEdit::_on_mode_btn_clicked() {
    if (teach_locked_) return;
    if (mode_menu_->isVisible()) {
        mode_menu_->hide();
        return;
    }
    mode_menu_->popup(mode_btn->mapToGlobal(QPoint(0, mode_btn->height() + 2)));
}

void ChatLineEdit::_on_mode_selected(const QString& mode) {
    const bool want_teach = mode == QLatin1String("teach");
    if (teach_locked_ || want_teach == teach_active_) return;
    emit teach_toggled(want_teach);
}

void ChatLineEdit::_show_record_help_menu(const QPoint& pos) {
    QMenu* menu = popup_menu(this);
    QAction* help = menu->addAction(qtr("chat.recording_help_title"));
    finalize_popup_menu(menu, ATTACH_MENU_QSS);
    connect(help, &QAction::triggered, this, [this] {
        QMessageBox box(QMessageBox::Information, qtr("chat.recording_help_title"), qtr("chat.recording_help_body"),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::RichText);
        box.exec();
    });
    menu->exec(record_btn->mapToGlobal(pos));
    menu->deleteLater();
}

}  // namespace zephra::ui
