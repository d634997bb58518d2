#include "ui/dialogs/settings_dialog.h"

#include "app/agents/model_ids.h"
#include "app/data/user_options.h"
#include "app/i18n/i18n.h"
#include "ui/dialogs/wrapped_text_fit.h"
#include "ui/ui_services.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace zephra::ui {

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(qtr("settings.title"));
    setModal(true);
    setMinimumWidth(360);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(20, 20, 20, 16);
    col->setSpacing(16);

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight);
    form->setSpacing(10);
    language_box = new QComboBox(this);
    const std::string cur = current_language();
    for (std::string_view code : LANGUAGES) {
        language_box->addItem(QString::fromStdString(language_name(code)), QString::fromUtf8(code.data(), code.size()));
        if (code == cur) language_box->setCurrentIndex(language_box->count() - 1);
    }
    form->addRow(qtr("settings.language"), language_box);
    model_box = new QComboBox(this);
    const std::string stored = user_options::get_job_runner_model();
    for (const auto& [id, label] : agents::job_runner_model_choices_for_ui(user_options::is_developer_mode())) {
        model_box->addItem(QString::fromStdString(label), QString::fromStdString(id));
        if (id == stored) model_box->setCurrentIndex(model_box->count() - 1);
    }
    form->addRow(qtr("settings.task_model"), model_box);
    col->addLayout(form);

    auto* upd_row = new QHBoxLayout;
    update_btn = new QPushButton(qtr("settings.check_updates"), this);
    update_btn->setAutoDefault(false);
    upd_row->addStretch(1);
    upd_row->addWidget(update_btn);
    upd_row->addStretch(1);
    col->addLayout(upd_row);
    connect(update_btn, &QPushButton::clicked, this, &SettingsDialog::_check_updates);

    auto* adv = new QGroupBox(qtr("settings.advanced"), this);
    auto* adv_col = new QVBoxLayout(adv);
    adv_col->setContentsMargins(12, 12, 12, 12);
    adv_col->setSpacing(6);
    auto hint = [adv](const QString& text) {
        auto* l = new QLabel(text, adv);
        l->setWordWrap(true);
        l->setStyleSheet(QStringLiteral("color: grey; font-size: 11px;"));
        return l;
    };
    streamer_box = new QCheckBox(qtr("settings.streamer_mode"), adv);
    streamer_box->setChecked(user_options::get_streamer_mode());
    markdown_box = new QCheckBox(qtr("settings.assistant_markdown"), adv);
    markdown_box->setChecked(user_options::get_assistant_markdown_enabled());
    adv_col->addWidget(streamer_box);
    adv_col->addWidget(hint(qtr("settings.streamer_mode_hint")));
    adv_col->addWidget(markdown_box);
    adv_col->addWidget(hint(qtr("settings.assistant_markdown_hint")));
    col->addWidget(adv);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    ok_btn = new QPushButton(qtr("settings.ok"), this);
    ok_btn->setDefault(true);
    cancel_btn = new QPushButton(qtr("settings.cancel"), this);
    buttons->addWidget(ok_btn);
    buttons->addWidget(cancel_btn);
    col->addLayout(buttons);
    connect(ok_btn, &QPushButton::clicked, this, &SettingsDialog::accept);
    connect(cancel_btn, &QPushButton::clicked, this, &SettingsDialog::reject);
    // The hints wrap: on a small screen (or at a large scale) the dialog
    // would otherwise open too short for them.
    keep_wrapped_text_whole(this);
}

void SettingsDialog::_check_updates() {
    if (_update_check_running) return;
    _update_check_running = true;
    update_btn->setEnabled(false);
    QPointer<SettingsDialog> self(this);
    manual_update_check()(this, [self] {
        if (!self) return;
        self->_update_check_running = false;
        self->update_btn->setEnabled(true);
    });
}

void SettingsDialog::accept() {
    set_language(language_box->currentData().toString().toStdString());
    const std::string model = model_box->currentData().toString().toStdString();
    if (!model.empty() && model != user_options::get_job_runner_model()) user_options::set_job_runner_model(model);
    if (streamer_box->isChecked() != user_options::get_streamer_mode()) {
        user_options::set_streamer_mode(streamer_box->isChecked());
        capture_exclusion_reapplier()();
    }
    if (markdown_box->isChecked() != user_options::get_assistant_markdown_enabled())
        user_options::set_assistant_markdown_enabled(markdown_box->isChecked());
    QDialog::accept();
}

}  // namespace zephra::ui
