#include "ui/style/styles.h"

namespace zephra::ui {

namespace {

const char* const kFont = R"("Segoe UI", "Microsoft YaHei", sans-serif)";

// The white page is the main window's own background: everything inside
// draws nothing of its own unless a rule below or the widget's own sheet
// gives it a look, so the white shows through wherever nothing more
// specific is drawn. No rule reaches every widget of the window: such a
// rule would paint over the rows that draw their own colours (tool chips,
// notices), and every widget of the window would pay for its matching.
// The dialogs the window opens are white with all their controls (Qt's
// message and input boxes, settings, updates); a dialog with a look of its
// own (the dark image viewer and recording player) gives it in its own
// sheet, which wins over this one, down to its labels. A list of widgets
// with no look of its own (a scroll area's contents) is made transparent
// where it is built, as a rule's background is the widget's own and is not
// passed on to its children.
//
// A focused pill or New Chat button shows its own outline in the accent
// colour instead of the style's square focus box, which would be drawn
// inside the rounded frame over the label and icon; so do the input's box
// while its text has the focus and the conversation list's current item
// (its padding less by the border's pixel, so the text does not move).
QString global_sheet() {
    QString s;
    s += QStringLiteral("* { font-family: %1; font-size: 14px; color: #1a1a2e; }\n").arg(kFont);
    s += R"(
#main_window, #main_window QDialog, #main_window QDialog QWidget { background: #ffffff; }
#todo_overlay { background: transparent; }

QWidget#sidebar { background: #f5f5f7; border-right: 1px solid #e8e8ed; }
QWidget#sidebar_header { background: #f5f5f7; border-bottom: 1px solid #e8e8ed; }
QLabel#sidebar_avatar { background: #d8d8e2; color: #5a5a6e; border-radius: 15px; font-size: 12px; font-weight: 700; }
QLabel#sidebar_account_name { background: transparent; color: #2a2a3a; font-size: 13px; font-weight: 600; }
QLabel#sidebar_account_plan { background: transparent; color: #9a9ab0; font-size: 11px; }
QWidget#sidebar QPushButton#settings_btn, QWidget#sidebar QPushButton#sidebar_filter_btn {
    background: transparent; border: none; padding: 0px;
}
QWidget#sidebar_section { background: #f5f5f7; }
QLabel#sidebar_section_label { background: #f5f5f7; color: #9a9ab0; font-size: 11px; font-weight: 600; letter-spacing: 0.5px; }
QPushButton#new_chat_btn {
    background: transparent; color: #4a4a5a; border: 1.5px dashed #d0d0d8; border-radius: 10px;
    font-size: 13px; font-weight: 600; padding: 0px; margin: 12px 12px 8px 12px;
}
QPushButton#new_chat_btn:hover { background: #eaeaef; border-color: #b0b0bb; color: #1a1a2e; }
QPushButton#new_chat_btn:pressed { background: #e0e0e8; }
QPushButton#new_chat_btn:focus { border: 1.5px solid #6c5ce7; }
QListWidget#conv_list { background: transparent; border: none; padding: 4px 8px; outline: none; font-size: 13px; }
QListWidget#conv_list::item { padding: 10px 14px; border-radius: 10px; margin-bottom: 2px; color: #5a5a6e; }
QListWidget#conv_list::item:hover { background: #eaeaef; color: #1a1a2e; }
QListWidget#conv_list::item:selected { background: #e2e2ea; color: #1a1a2e; }
QListWidget#conv_list::item:focus { border: 1px solid #6c5ce7; padding: 9px 13px; }

QWidget#sidebar QScrollBar:vertical { background: #f5f5f7; width: 9px; margin: 0px; border: none; }
QWidget#sidebar QScrollBar::handle:vertical { background: #d3d3dc; border-radius: 3px; min-height: 36px; margin: 2px 1px; }
QWidget#sidebar QScrollBar::handle:vertical:hover { background: #bdbdc8; }
QWidget#sidebar QScrollBar::handle:vertical:pressed { background: #aaaab6; }
QWidget#sidebar QScrollBar::add-line:vertical, QWidget#sidebar QScrollBar::sub-line:vertical { height: 0px; border: none; background: none; }
QWidget#sidebar QScrollBar::add-page:vertical, QWidget#sidebar QScrollBar::sub-page:vertical { background: #f5f5f7; }

QScrollBar:vertical { background: transparent; width: 6px; margin: 0px; }
QScrollBar:horizontal { background: transparent; height: 6px; margin: 0px; }
QScrollBar::handle:vertical { background: rgba(0, 0, 0, 0.15); border-radius: 3px; min-height: 30px; }
QScrollBar::handle:horizontal { background: rgba(0, 0, 0, 0.15); border-radius: 3px; min-width: 30px; }
QScrollBar::handle:hover { background: rgba(0, 0, 0, 0.30); }
QScrollBar::handle:pressed { background: rgba(0, 0, 0, 0.40); }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }

QFrame#chat_widget { background: #ffffff; }
QScrollArea#chat_scroll { background: #ffffff; border: none; }
QFrame#msg_row_user, QFrame#msg_row_assistant { background: transparent; border: none; }
QLabel#msg_body_assistant { background: transparent; color: #1a1a2e; padding: 0px; margin: 0px; font-size: 14px; }
QFrame#system_message { background: #f5f5f7; border-radius: 10px; }
QFrame#system_message QLabel { background: transparent; color: #8e8ea0; font-size: 12px; }
QFrame#system_message_error { background: #fff0f0; border: 1px solid #ffcccc; border-radius: 10px; }
QFrame#system_message_error QLabel { background: transparent; color: #cc4444; font-size: 12px; }
QFrame#input_bar { background: #ffffff; border-top: none; }
QWidget#input_bar_center { background: transparent; }
QLabel#chat_empty_title { background: transparent; color: #1a1a2e; font-size: 26px; font-weight: 700; padding: 0px 24px 20px 24px; }
QFrame#input_container { background: #ffffff; border: 1px solid #e0e0e6; border-radius: 20px; }
QFrame#input_container[text_focus="true"] { border-color: #6c5ce7; }
QPlainTextEdit#input_edit {
    background: transparent; border: none; outline: none; color: #1a1a2e; font-size: 14px; padding: 0px;
    selection-background-color: #6c5ce7; selection-color: #ffffff;
}
QPushButton#input_pill_btn, QToolButton#input_pill_btn {
    background: #ffffff; color: #4a4a5a; border: 1px solid #e0e0e6; border-radius: 16px;
    font-size: 13px; font-weight: 500; padding: 5px 12px; min-height: 28px;
}
QPushButton#input_pill_btn:enabled:hover, QToolButton#input_pill_btn:enabled:hover { background: #f8f8fa; border-color: #d0d0d8; }
QPushButton#input_pill_btn:enabled:pressed, QToolButton#input_pill_btn:enabled:pressed { background: #f0f0f4; }
QPushButton#input_pill_btn:disabled, QToolButton#input_pill_btn:disabled { color: #8a8a9a; background: #fafafa; }
QToolButton#input_pill_btn::menu-indicator { image: none; width: 0px; }
QPushButton#input_pill_btn:enabled:focus, QToolButton#input_pill_btn:enabled:focus { border-color: #6c5ce7; }
QPushButton#new_chat_btn, QPushButton#input_pill_btn, QToolButton#input_pill_btn { outline: none; }
QPushButton#send_btn { background: transparent; border: none; }

QMenu {
    background: #ffffff; color: #1a1a2e; border: 1px solid #e0e0e6; border-radius: 10px; padding: 4px; font-size: 13px;
}
QMenu::item { background: transparent; padding: 7px 18px; border-radius: 6px; }
QMenu::item:selected { background: #eaeaef; color: #1a1a2e; }
QMenu::item:disabled { color: #b8b8c2; }
QMenu::separator { height: 1px; background: #e8e8ed; margin: 4px 8px; }
QMenu::icon { padding-left: 8px; }
QToolTip { background: #ffffff; color: #1a1a2e; border: 1px solid #e0e0e6; padding: 4px 6px; font-size: 13px; }
)";
    return s;
}

// The menu box every menu sheet shares, then its own rules.
QString menu_sheet(const char* menu_padding, int icon_px, const char* item_padding, bool disabled_rules,
                   const char* separator_margin, const char* icon_left) {
    QString s = QStringLiteral(
                    "QMenu { background: #ffffff; color: #1a1a2e; border: 1px solid #e0e0e6; border-radius: 10px; "
                    "padding: %1; font-size: 13px; icon-size: %2px; }\n"
                    "QMenu::item { background: transparent; color: #1a1a2e; padding: %3; border-radius: 6px; }\n"
                    "QMenu::item:selected { background: #eaeaef; color: #1a1a2e; }\n")
                    .arg(QString::fromLatin1(menu_padding))
                    .arg(icon_px)
                    .arg(QString::fromLatin1(item_padding));
    if (disabled_rules) {
        s += QStringLiteral("QMenu::item:disabled { color: #b8b8c2; }\n");
        s += QStringLiteral("QMenu::separator { height: 1px; background: #e8e8ed; margin: %1; }\n")
                 .arg(QString::fromLatin1(separator_margin));
    }
    s += QStringLiteral("QMenu::icon { left: %1; padding: 0px; }\n").arg(QString::fromLatin1(icon_left));
    return s;
}

}  // namespace

const QString STYLESHEET = global_sheet();
const QString CONTEXT_MENU_QSS = menu_sheet("4px", 16, "7px 16px 7px 26px", true, "4px 8px", "8px");
const QString SETTINGS_MENU_QSS = menu_sheet("3px", 16, "5px 22px 5px 20px", true, "3px 6px", "4px");
const QString ATTACH_MENU_QSS = CONTEXT_MENU_QSS + QStringLiteral("QMenu { icon-size: 20px; }\n");
const QString MODE_MENU_QSS = menu_sheet("4px", 16, "7px 16px 7px 26px", false, "", "8px");

}  // namespace zephra::ui
