#include "ui/sidebar/sidebar.h"

#include "app/account/auth.h"
#include "app/agents/model_ids.h"
#include "app/data/paths.h"
#include "app/data/storage.h"
#include "app/data/user_options.h"
#include "app/i18n/i18n.h"
#include "app/backend/cloud_calls.h"
#include "app/utils/text.h"
#include "ui/dialogs/customer_support_dialog.h"
#include "ui/style/focus_mark.h"
#include "ui/style/icon_buttons.h"
#include "ui/style/menu_utils.h"
#include "ui/style/styles.h"
#include "ui/ui_services.h"

#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QVBoxLayout>

#include <map>
#include <thread>

namespace zephra::ui {

namespace {

// Draws the list's items as its sheet says; the current item's focus look
// (its accent outline) only while the list's focus is shown.
class FocusShownDelegate final : public QStyledItemDelegate {
public:
    FocusShownDelegate(QListWidget* list) : QStyledItemDelegate(list), shown_(new KeyboardFocusShown(list)) {
        connect(shown_, &KeyboardFocusShown::changed, list->viewport(), [list] { list->viewport()->update(); });
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt(option);
        if (!shown_->shown()) opt.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, opt, index);
    }

private:
    KeyboardFocusShown* shown_;
};

AccountProfile default_profile() {
    AccountProfile p;
    try {
        const backend::UserInfo u = backend::get_user();
        p.username = utils::trim(u.username);
        p.email = utils::trim(u.email);
        p.user_id = utils::trim(u.id);
    } catch (...) {
        // The header falls back to the session's identity below.
    }
    if (p.username.empty()) p.username = utils::trim(paths::current_username().value_or(""));
    if (p.user_id.empty()) p.user_id = utils::trim(paths::current_user_id().value_or(""));
    return p;
}

// First code point of `s`, upper-cased; "" when empty.
QString initial_of(const std::string& s) {
    const QString q = QString::fromStdString(s);
    if (q.isEmpty()) return {};
    const int n = q.at(0).isHighSurrogate() && q.size() > 1 ? 2 : 1;
    return q.left(n).toUpper();
}

}  // namespace

std::function<AccountProfile()>& account_profile_source() {
    static std::function<AccountProfile()> source = default_profile;
    return source;
}

QIcon sidebar_icon(const QString& file_name) {
    static std::map<QString, QIcon> cache;
    auto it = cache.find(file_name);
    if (it != cache.end()) return it->second;
    QIcon icon;
    const QString path = ui_asset_path(QStringLiteral("icons/") + file_name);
    if (QFile::exists(path)) icon = QIcon(path);
    cache.emplace(file_name, icon);
    return icon;
}

bool _is_untitled(const std::string& title) {
    const std::string t = utils::trim(title);
    return t.empty() || t == "Untitled" || t == tr("common.untitled");
}

QString sidebar_item_text(const std::string& title) {
    QString text = utils::trim(title).empty() ? qtr("common.untitled") : QString::fromStdString(title);
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    return text.replace(spaces, QStringLiteral(" ")).trimmed();
}

// ---------------------------------------------------------------------------
// Account header

_AccountHeader::_AccountHeader(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("sidebar_header"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 8, 10);
    row->setSpacing(8);
    avatar = new QLabel(this);
    avatar->setObjectName(QStringLiteral("sidebar_avatar"));
    avatar->setFixedSize(30, 30);
    avatar->setAlignment(Qt::AlignCenter);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(0);
    name_lbl = new QLabel(this);
    name_lbl->setObjectName(QStringLiteral("sidebar_account_name"));
    // The name comes from the sign-in provider: never read as markup.
    name_lbl->setTextFormat(Qt::PlainText);
    plan_lbl = new QLabel(this);
    plan_lbl->setObjectName(QStringLiteral("sidebar_account_plan"));
    texts->addWidget(name_lbl);
    texts->addWidget(plan_lbl);
    settings_btn = new GhostIconButton(QStringLiteral("settings"), 30);
    settings_btn->setParent(this);
    settings_btn->setObjectName(QStringLiteral("settings_btn"));
    row->addWidget(avatar, 0, Qt::AlignVCenter);
    row->addLayout(texts);
    row->addStretch(1);
    row->addWidget(settings_btn, 0, Qt::AlignVCenter);
    connect(settings_btn, &QPushButton::clicked, this, &_AccountHeader::_open_account_menu);

    reload();
}

void _AccountHeader::reload() {
    // Until the back end's record arrives the session's identity is shown;
    // the record is fetched off the GUI thread so a slow network never
    // freezes the window.
    AccountProfile session;
    session.username = utils::trim(paths::current_username().value_or(""));
    session.user_id = utils::trim(paths::current_user_id().value_or(""));
    profile_ = session;
    retranslate();
    loaded_ = false;
    _load_account_profile();
}

void _AccountHeader::_load_account_profile() {
    if (loaded_) return;
    loaded_ = true;
    QPointer<_AccountHeader> self(this);
    auto source = account_profile_source();
    const unsigned fetch = ++fetch_;
    std::thread([self, source, fetch] {
        AccountProfile p;
        try {
            p = source();
        } catch (...) {
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, p, fetch] {
                // An answer to an earlier fetch is older than the identity now on show.
                if (self && self->fetch_ == fetch) self->_apply_profile(p);
            },
            Qt::QueuedConnection);
    }).detach();
}

void _AccountHeader::_apply_profile(const AccountProfile& p) {
    AccountProfile merged = p;
    if (merged.username.empty()) merged.username = profile_.username;
    if (merged.user_id.empty()) merged.user_id = profile_.user_id;
    profile_ = merged;
    retranslate();
    emit profile_ready();
}

void _AccountHeader::retranslate() {
    QString name;
    if (!profile_.username.empty())
        name = QString::fromStdString(profile_.username);
    else if (!profile_.email.empty())
        name = QString::fromStdString(profile_.email);
    else if (!profile_.user_id.empty())
        name = QString::fromStdString(profile_.user_id);
    else
        name = qtr("account.user");
    name_lbl->setText(name);
    name_lbl->setToolTip(Qt::convertFromPlainText(name));  // tooltips take markup-like text as markup
    QString initial;
    if (!profile_.username.empty())
        initial = initial_of(profile_.username);
    else if (!profile_.email.empty())
        initial = initial_of(profile_.email.substr(0, profile_.email.find('@')));
    else
        initial = initial_of(profile_.user_id);
    avatar->setText(initial.isEmpty() ? QStringLiteral("U") : initial);
    plan_lbl->setText(qtr("account.free_plan"));
    settings_btn->setToolTip(qtr("settings.tooltip"));
}

namespace {
QIcon choice_mark(bool on) { return sidebar_icon(on ? QStringLiteral("check.svg") : QStringLiteral("circle.svg")); }
}  // namespace

void _AccountHeader::_open_account_menu() {
    RoundedPopupMenu* menu = popup_menu(window());
    // Each submenu takes the account menu's sheet as it is made.
    auto submenu = [menu](const QString& icon, const QString& title) {
        RoundedPopupMenu* sub = popup_menu(menu);
        sub->setIcon(sidebar_icon(icon));
        sub->setTitle(title);
        apply_popup_menu_style(sub, SETTINGS_MENU_QSS);
        menu->addMenu(sub);
        return sub;
    };
    auto* lang = submenu(QStringLiteral("globe.svg"), qtr("settings.language"));
    const std::string cur = current_language();
    for (std::string_view code : LANGUAGES) {
        const std::string c(code);
        auto* a = lang->addAction(choice_mark(c == cur), QString::fromStdString(language_name(c)));
        connect(a, &QAction::triggered, this, [c] { set_language(c); });
    }
    auto* model = submenu(QStringLiteral("chip.svg"), qtr("settings.task_model"));
    const std::string stored = user_options::get_job_runner_model();
    for (const auto& [id, label] :
         agents::job_runner_model_choices_for_ui(user_options::is_developer_mode())) {
        auto* a = model->addAction(choice_mark(id == stored), QString::fromStdString(label));
        const std::string model_id = id;
        connect(a, &QAction::triggered, this, [model_id] { user_options::set_job_runner_model(model_id); });
    }
    auto* adv = submenu(QStringLiteral("sliders.svg"), qtr("settings.advanced"));
    const bool streamer = user_options::get_streamer_mode();
    auto* streamer_act = adv->addAction(choice_mark(streamer), qtr("settings.streamer_mode"));
    streamer_act->setToolTip(wrapped_tooltip(qtr("settings.streamer_mode_hint")));
    connect(streamer_act, &QAction::triggered, this, [streamer] {
        user_options::set_streamer_mode(!streamer);
        capture_exclusion_reapplier()();
    });
    auto* code_act = adv->addAction(sidebar_icon(QStringLiteral("file-text.svg")), qtr("settings.document_code"));
    connect(code_act, &QAction::triggered, this, &_AccountHeader::_open_document_code_dialog);
    auto* upd = adv->addAction(sidebar_icon(QStringLiteral("refresh-cw.svg")), qtr("settings.check_updates"));
    QPointer<QWidget> win(window());
    connect(upd, &QAction::triggered, this, [win] { manual_update_check()(win, {}); });
    menu->addSeparator();
    auto* support = menu->addAction(sidebar_icon(QStringLiteral("message-circle-more.svg")),
                                   qtr("settings.contact_support"));
    connect(support, &QAction::triggered, this, [win] { show_customer_support_dialog(win); });
    auto* logout = menu->addAction(sidebar_icon(QStringLiteral("logout.svg")), qtr("auth.logout"));
    connect(logout, &QAction::triggered, this, &_AccountHeader::logout_requested);
    finalize_popup_menu(menu, SETTINGS_MENU_QSS);
    const QPoint br = settings_btn->mapToGlobal(QPoint(settings_btn->width(), settings_btn->height() + 2));
    menu->exec(QPoint(br.x() - menu->sizeHint().width(), br.y()));
    menu->deleteLater();
}

void _AccountHeader::_open_document_code_dialog() {
    bool ok = false;
    const QString text = QInputDialog::getText(window(), qtr("settings.document_code_title"),
                                               qtr("settings.document_code_prompt"), QLineEdit::Password,
                                               QString::fromStdString(user_options::get_developer_code()), &ok);
    if (!ok) return;
    if (user_options::set_developer_code(text.toStdString()))
        QMessageBox::information(window(), qtr("settings.document_code_title"),
                                 qtr("settings.document_code_success"));
}

// ---------------------------------------------------------------------------
// Sidebar

Sidebar::Sidebar(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(270);
    auto* col = new QVBoxLayout(this);
    // The column's right border is the sidebar's own: its children stop one
    // pixel short of it, or the header and the bars would paint over it.
    col->setContentsMargins(0, 0, 1, 0);
    col->setSpacing(0);

    header = new _AccountHeader(this);
    settings_btn = header->settings_btn;
    connect(header, &_AccountHeader::settings_requested, this, &Sidebar::settings_requested);
    connect(header, &_AccountHeader::logout_requested, this, &Sidebar::logout_requested);
    col->addWidget(header);

    new_btn = new QPushButton(this);
    new_btn->setObjectName(QStringLiteral("new_chat_btn"));
    new_btn->setFixedHeight(42);
    new_btn->setCursor(Qt::PointingHandCursor);
    // Reached with Tab; a click leaves the focus where it was, so the
    // button's focus outline shows only to a keyboard user.
    new_btn->setFocusPolicy(Qt::TabFocus);
    connect(new_btn, &QPushButton::clicked, this, &Sidebar::new_conversation);
    col->addWidget(new_btn);

    section_bar = new QFrame(this);
    section_bar->setObjectName(QStringLiteral("sidebar_section"));
    section_bar->setFixedHeight(32);
    auto* bar = new QHBoxLayout(section_bar);
    bar->setContentsMargins(18, 0, 14, 0);
    bar->setSpacing(2);
    section_label = new QLabel(section_bar);
    section_label->setObjectName(QStringLiteral("sidebar_section_label"));
    filter_btn = new GhostIconButton(QStringLiteral("filter"), 24);
    filter_btn->setParent(section_bar);
    filter_btn->setObjectName(QStringLiteral("sidebar_filter_btn"));
    bar->addWidget(section_label);
    bar->addStretch(1);
    bar->addWidget(filter_btn);
    connect(filter_btn, &QPushButton::clicked, this, &Sidebar::_open_filter_menu);
    col->addWidget(section_bar);

    list_widget = new QListWidget(this);
    list_widget->setObjectName(QStringLiteral("conv_list"));
    list_widget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_widget->setIconSize(QSize(15, 15));
    list_widget->setContextMenuPolicy(Qt::CustomContextMenu);
    list_widget->setUniformItemSizes(true);
    list_widget->setItemDelegate(new FocusShownDelegate(list_widget));
    connect(list_widget, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (item) emit conversation_selected(item->data(Qt::UserRole).toString());
    });
    connect(list_widget, &QListWidget::customContextMenuRequested, this, &Sidebar::_open_item_menu);
    col->addWidget(list_widget, 1);

    connect(&i18n(), &LanguageManager::language_changed, this, &Sidebar::retranslate);
    retranslate();
}

void Sidebar::retranslate() {
    header->retranslate();
    new_btn->setText(QStringLiteral("  ") + qtr("sidebar.new_chat"));
    section_label->setText(qtr("sidebar.recent"));
    filter_btn->setToolTip(qtr("sidebar.filter_tooltip"));
    refresh();
}

void Sidebar::bind_store(ConversationStore* store) {
    store_ = store;
    refresh();
}

void Sidebar::refresh() {
    if (!store_) return;
    const QSignalBlocker block(list_widget);
    list_widget->setUpdatesEnabled(false);
    list_widget->clear();
    const QIcon book = sidebar_icon(QStringLiteral("book.svg"));
    for (const auto& conv : store_->conversations) {
        const std::string mode = conv->mode.empty() ? "task" : conv->mode;
        if (!shown_modes_.count(mode) && !_is_untitled(conv->title)) continue;
        auto* item = new QListWidgetItem(sidebar_item_text(conv->title));
        if (mode == "teach") item->setIcon(book);
        item->setData(Qt::UserRole, QString::fromStdString(conv->id));
        list_widget->addItem(item);
    }
    list_widget->setCurrentItem(nullptr);
    list_widget->setUpdatesEnabled(true);
}

void Sidebar::select_conversation(const QString& conv_id) {
    for (int i = 0; i < list_widget->count(); ++i) {
        auto* item = list_widget->item(i);
        if (item->data(Qt::UserRole).toString() == conv_id) {
            list_widget->setCurrentItem(item);
            return;
        }
    }
}

QString Sidebar::current_id() const {
    auto* item = list_widget->currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

void Sidebar::toggle_mode(const std::string& mode) {
    std::set<std::string> next = shown_modes_;
    if (next.count(mode))
        next.erase(mode);
    else
        next.insert(mode);
    if (next.empty()) return;  // one mode always stays shown
    shown_modes_ = next;
    const QString current = current_id();
    refresh();
    if (!current.isEmpty()) select_conversation(current);
}

void Sidebar::_open_filter_menu() {
    RoundedPopupMenu* menu = popup_menu(window());
    for (const char* mode : {"task", "teach"}) {
        const std::string m(mode);
        auto* a = menu->addAction(choice_mark(shown_modes_.count(m) > 0),
                                  qtr(m == "task" ? "sidebar.filter_task" : "sidebar.filter_teach"));
        connect(a, &QAction::triggered, this, [this, m] { toggle_mode(m); });
    }
    finalize_popup_menu(menu);
    menu->exec(filter_btn->mapToGlobal(QPoint(0, filter_btn->height() + 2)));
    menu->deleteLater();
}

void Sidebar::_open_item_menu(const QPoint& pos) {
    auto* item = list_widget->itemAt(pos);
    if (!item) return;
    const QString id = item->data(Qt::UserRole).toString();
    RoundedPopupMenu* menu = popup_menu(window());
    auto* del = menu->addAction(QIcon::fromTheme(QStringLiteral("edit-delete")), qtr("common.delete"));
    connect(del, &QAction::triggered, this, [this, id] { emit conversation_deleted(id); });
    finalize_popup_menu(menu);
    menu->exec(list_widget->viewport()->mapToGlobal(pos));
    menu->deleteLater();
}

}  // namespace zephra::ui
