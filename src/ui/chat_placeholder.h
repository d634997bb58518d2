#pragma once

// The chat column the main window hosts until the full chat area takes its
// place: it shows the selected conversation's messages as plain text and
// runs outside (MCP) tasks as real turns of their conversation.

#include "app/mcp/bridge.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>

class QLabel;
class QPlainTextEdit;

namespace zephra {
class ChatWorker;
class ConversationStore;
struct Conversation;
}  // namespace zephra

namespace zephra::ui {

class ChatPlaceholder final : public QWidget {
    Q_OBJECT
public:
    explicit ChatPlaceholder(QWidget* parent = nullptr);
    ~ChatPlaceholder() override;

    void bind(ConversationStore* store);
    void load_conversation(const std::shared_ptr<Conversation>& conv);
    void clear_for_new(const std::shared_ptr<Conversation>& conv);
    // Asks every running turn to stop; waits for none.
    void shutdown_workers();
    // Asks the turn of one conversation to stop (the conversation is going).
    void stop_conversation(const QString& conv_id);
    void start_mcp_task(const std::shared_ptr<Conversation>& conv, const QString& task, const QString& context,
                        mcp::TaskSlotPtr slot);

    QString current_id() const { return current_id_; }
    ChatWorker* worker_for(const QString& conv_id) const;

signals:
    void title_changed(const QString& conv_id, const QString& title);

private:
    void redraw();

    ConversationStore* store_ = nullptr;
    QString current_id_;
    QLabel* title_lbl_ = nullptr;
    QPlainTextEdit* view_ = nullptr;
    std::map<QString, QPointer<ChatWorker>> workers_;
};

}  // namespace zephra::ui
