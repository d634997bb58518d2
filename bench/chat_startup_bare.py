"""The reference window of bench/chat_startup.cpp: a PyQt6 program that shows
the widgets of the program's signed-in view and nothing else: a 270 px
sidebar (account header with initial, name, plan and settings button; New
Chat; a "Recent" bar with a filter button; a list of 200 conversations) and
the chat column (a scrolled message area holding one question and one answer,
an input bar with an editor and a send button), 1100 x 750, titled "Zephra".
It stays up until it is ended."""
import sys

from PyQt6.QtWidgets import (QApplication, QFrame, QHBoxLayout, QLabel, QListWidget, QPlainTextEdit, QPushButton,
                             QScrollArea, QToolButton, QVBoxLayout, QWidget)


def sidebar():
    side = QFrame()
    side.setFixedWidth(270)
    col = QVBoxLayout(side)
    header = QHBoxLayout()
    header.addWidget(QLabel("B"))
    names = QVBoxLayout()
    names.addWidget(QLabel("bench"))
    names.addWidget(QLabel("Free Plan"))
    header.addLayout(names)
    header.addWidget(QToolButton())
    col.addLayout(header)
    col.addWidget(QPushButton("New Chat"))
    bar = QHBoxLayout()
    bar.addWidget(QLabel("Recent"))
    bar.addStretch(1)
    bar.addWidget(QToolButton())
    col.addLayout(bar)
    items = QListWidget()
    items.addItems([f"Conversation {i}" for i in range(200)])
    col.addWidget(items, 1)
    return side


def chat():
    area = QFrame()
    col = QVBoxLayout(area)
    scroll = QScrollArea()
    scroll.setWidgetResizable(True)
    rows = QWidget()
    rows_col = QVBoxLayout(rows)
    rows_col.addWidget(QLabel("hello 0"))
    rows_col.addWidget(QLabel("Hello! How can I help?"))
    rows_col.addStretch(1)
    scroll.setWidget(rows)
    col.addWidget(scroll, 1)
    bar = QHBoxLayout()
    bar.addWidget(QPlainTextEdit(), 1)
    bar.addWidget(QToolButton())
    col.addLayout(bar)
    return area


def main():
    app = QApplication(sys.argv)
    window = QWidget()
    window.setWindowTitle("Zephra")
    row = QHBoxLayout(window)
    row.addWidget(sidebar())
    row.addWidget(chat(), 1)
    window.resize(1100, 750)
    window.show()
    return app.exec()


if __name__ == "__main__":
    sys.exit(main())
