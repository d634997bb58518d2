#pragma once

// An assistant row in a scrolled column, as in the chat: the row takes its
// whole height.

#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/chat/message_widget.h"

struct ScrolledReplyRow {
    QScrollArea host;
    zephra::ui::MessageBubble* bubble;
    explicit ScrolledReplyRow(const QString& text = QString())
        : bubble(new zephra::ui::MessageBubble("assistant", text, true)) {
        host.setWidgetResizable(true);
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setAlignment(Qt::AlignTop);
        column->addWidget(bubble);
        host.setWidget(content);
        host.resize(720, 900);
        host.show();
    }
};
