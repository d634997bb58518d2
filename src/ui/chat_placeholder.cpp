#include "ui/chat_placeholder.h"

#include "app/chat/chat_worker.h"
#include "app/data/storage.h"
#include "app/i18n/i18n.h"
#include "ui/mcp_task_run.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <cstdio>

namespace zephra::ui {

ChatPlaceholder::ChatPlaceholder(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chat_area"));
    auto* col = new QVBoxLayout(this);
    title_lbl_ = new QLabel(this);
    title_lbl_->setStyleSheet(QStringLiteral("font-size:15px; font-weight:600;"));
    view_ = new QPlainTextEdit(this);
    view_->setReadOnly(true);
    col->addWidget(title_lbl_);
    col->addWidget(view_, 1);
}

ChatPlaceholder::~ChatPlaceholder() = default;

void ChatPlaceholder::bind(ConversationStore* store) { store_ = store; }

void ChatPlaceholder::load_conversation(const std::shared_ptr<Conversation>& conv) {
    current_id_ = conv ? QString::fromStdString(conv->id) : QString();
    redraw();
}

void ChatPlaceholder::clear_for_new(const std::shared_ptr<Conversation>& conv) { load_conversation(conv); }

void ChatPlaceholder::redraw() {
    view_->clear();
    title_lbl_->clear();
    if (!store_ || current_id_.isEmpty()) return;
    auto conv = store_->get_conversation(current_id_.toStdString());
    if (!conv) return;
    title_lbl_->setText(QString::fromStdString(conv->title));
    QString text;
    for (const auto& m : conv->messages) {
        if (!m.is_object()) continue;
        text += QString::fromStdString(m.value("role", "")) + QStringLiteral(": ") +
                QString::fromStdString(m.contains("content") && m["content"].is_string()
                                           ? m["content"].get<std::string>()
                                           : std::string()) +
                QStringLiteral("\n\n");
    }
    view_->setPlainText(text);
}

ChatWorker* ChatPlaceholder::worker_for(const QString& conv_id) const {
    auto it = workers_.find(conv_id);
    return it == workers_.end() ? nullptr : it->second.data();
}

void ChatPlaceholder::shutdown_workers() {
    for (auto& [id, w] : workers_)
        if (w && w->isRunning()) w->stop();
}

void ChatPlaceholder::stop_conversation(const QString& conv_id) {
    if (auto* w = worker_for(conv_id); w && w->isRunning()) w->stop();
}

void ChatPlaceholder::start_mcp_task(const std::shared_ptr<Conversation>& conv, const QString& task,
                                     const QString& context, mcp::TaskSlotPtr slot) {
    clear_for_new(conv);
    const QString id = QString::fromStdString(conv->id);
    Json user = Json::object();
    user["role"] = "user";
    user["content"] = mcp_task_user_content(task.toStdString(), context.toStdString());
    ChatWorker* worker = nullptr;
    try {
        store_->add_message(conv->id, user);
        const std::string title = mcp_task_title(task.toStdString());
        store_->update_title(conv->id, title);
        emit title_changed(id, QString::fromStdString(title));
        worker = new ChatWorker(conv->messages, QStringLiteral("task"), this, id, conv->history_keeper, user);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ChatWidget] MCP task could not start: %s\n", e.what());
        std::fflush(stderr);
    }
    if (!worker) {
        slot->finish(mcp_worker_failed_record());
        return;
    }
    new McpTaskWatch(worker, slot);
    // The turn's answer goes into the conversation, as for a typed message.
    std::weak_ptr<Conversation> weak = conv;
    ConversationStore* store = store_;
    QPointer<ChatPlaceholder> self(this);
    connect(worker, &ChatWorker::response_done, this, [self, store, weak](const QString& text) {
        auto c = weak.lock();
        if (!self || !c || self->store_ != store || !store->get_conversation(c->id)) return;
        Json reply = Json::object();
        reply["role"] = "assistant";
        reply["content"] = text.toStdString();
        try {
            store->add_message(c->id, reply);
        } catch (...) {
        }
        self->redraw();
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    workers_[id] = worker;
    worker->start();
    redraw();
}

}  // namespace zephra::ui
