// The look of the window the program really shows: opened through the
// program's own start-up path (nothing applied by the test), signed in, and
// read back as pixels from the X server: the white page, the grey sidebar
// column with its right border, the selected conversation's rounded item,
// the input's rounded container, and the highlighted entry of an open menu;
// the sidebar's menus built with the shared menu helpers and their sheets,
// rounded menus translucent only while a compositing manager runs, an
// entry's tooltip on hover, the focus outline of the sheet's buttons, and
// the checklist panel's corners over a window below it; the rows and
// viewers that draw their own colours inside the white page (tool chips,
// notices, the image viewer, the recording player) keep them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <cstdlib>
#include <functional>

#include "app/data/todos.h"
#include "app/i18n/i18n.h"
#include "app/platform/compositing.h"
#include "support/compositor_stand_in.h"
#include "support/probe_window.h"
#include "support/program_window.h"
#include "support/self_run.h"
#include "ui/chat/attachment_widgets.h"
#include "ui/chat/chat_widget_input.h"
#include "ui/chat/message_widget.h"
#include "ui/chat/recording_preview.h"
#include "ui/overlays/todo_overlay.h"
#include "ui/screen_record/rec_panel.h"
#include "ui/sidebar/sidebar.h"
#include "ui/style/icon_buttons.h"
#include "ui/style/menu_utils.h"
#include "ui/style/styles.h"

namespace zephra::ui {
namespace {

using test::wait_until;

// What the X server shows in `r` (global coordinates): every window on
// screen, menus included.
QImage screen_pixels(const QRect& r) {
    return QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
}

std::string hex(QRgb c) { return QColor(c).name().toStdString(); }

// The colour of the pixel at `p`, a point of `w`.
std::string colour_at(QWidget* w, QPoint p) {
    const QPoint g = w->mapToGlobal(p);
    return hex(screen_pixels(QRect(g, QSize(1, 1))).pixel(0, 0));
}

// The darkest pixel of a region: an item's text.
QColor darkest_in(const QImage& img) {
    QColor best(Qt::white);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.lightness() < best.lightness()) best = c;
        }
    return best;
}

// A window cut to its mask (no compositor): every pixel of it beside the
// cut edge shows `outline`, so the outline runs unbroken round the corners.
// Empty when it does, else the first pixel that does not.
std::string outline_gap(QWidget* w, const std::string& outline) {
    const QRegion m = w->mask();
    if (m.isEmpty()) return "the window has no mask";
    const QImage img = screen_pixels(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
    for (int y = 0; y < w->height(); ++y)
        for (int x = 0; x < w->width(); ++x) {
            if (!m.contains(QPoint(x, y))) continue;
            const bool edge = !m.contains(QPoint(x - 1, y)) || !m.contains(QPoint(x + 1, y)) ||
                              !m.contains(QPoint(x, y - 1)) || !m.contains(QPoint(x, y + 1));
            if (edge && hex(img.pixel(x, y)) != outline)
                return "edge pixel " + std::to_string(x) + "," + std::to_string(y) + " " + hex(img.pixel(x, y));
        }
    return {};
}

struct WindowLook : test::ProgramWindow {
    void SetUp() override {
        ProgramWindow::SetUp();
        open_signed_in({"Trip plans", "Budget review", "Reading list"});
        window->raise();
        window->activateWindow();
        // The sidebar's first paint after the list was filled.
        QTest::qWait(200);
    }
    Sidebar* sidebar() const { return window->sidebar(); }

    // Draws `records` as the shown conversation's display list, as opening
    // a stored conversation does, and waits for the rows' first paint.
    void show_records(const Json& records) {
        const auto conv = window->chat()->current_conversation();
        ASSERT_NE(conv, nullptr);
        conv->messages = records;
        window->chat()->load_conversation(conv);
        ASSERT_TRUE(wait_until([&] { return !window->chat()->message_rows().isEmpty(); }, 5000));
        QTest::qWait(200);
    }
};

TEST_F(WindowLook, PageSidebarAndSelectedConversation) {
    // The sheet came from the start-up path, once, for the whole application.
    EXPECT_FALSE(qApp->styleSheet().isEmpty());

    // The page: the chat column's empty area right of the rows.
    QWidget* chat = window->chat();
    EXPECT_EQ(colour_at(chat, QPoint(chat->width() - 20, 40)), "#ffffff");

    // The sidebar column: header, the bar above the list, and the list's
    // empty area below the last conversation show the sidebar's grey.
    Sidebar* sb = sidebar();
    EXPECT_EQ(colour_at(sb->header, QPoint(sb->header->width() / 2 + 40, 4)), "#f5f5f7");
    EXPECT_EQ(colour_at(sb->section_bar, QPoint(sb->section_bar->width() / 2, 4)), "#f5f5f7");
    QListWidget* list = sb->list_widget;
    const QPoint below_items(list->width() / 2, list->height() - 30);
    EXPECT_EQ(colour_at(list, below_items), "#f5f5f7");
    // Its right border runs the whole height.
    for (QWidget* part : {static_cast<QWidget*>(sb->header), static_cast<QWidget*>(sb->new_btn),
                          static_cast<QWidget*>(sb->section_bar), static_cast<QWidget*>(list)}) {
        const int y = part->mapTo(sb, QPoint(0, part->height() / 2)).y();
        EXPECT_EQ(colour_at(sb, QPoint(sb->width() - 1, y)), "#e8e8ed") << "beside " << part->objectName().toStdString();
    }
    EXPECT_EQ(colour_at(sb, QPoint(sb->width() - 1, 0)), "#e8e8ed");
    EXPECT_EQ(colour_at(sb, QPoint(sb->width() - 1, sb->height() - 1)), "#e8e8ed");

    // The selected conversation: a rounded "#e2e2ea" item with room around
    // its text, its corner rounded off to the sidebar's grey.
    ASSERT_NE(list->currentItem(), nullptr);
    const QRect item = list->visualItemRect(list->currentItem());
    EXPECT_GE(item.height(), 36);
    QWidget* vp = list->viewport();
    EXPECT_EQ(colour_at(vp, QPoint(item.left() + 5, item.center().y())), "#e2e2ea");
    EXPECT_EQ(colour_at(vp, item.topLeft()), "#f5f5f7");
    // Its text starts well inside the item and is dark, not white.
    const QRect text_band(vp->mapToGlobal(QPoint(item.left(), item.top() + 8)), QSize(item.width() / 2, item.height() - 16));
    const QImage band = screen_pixels(text_band);
    EXPECT_LT(darkest_in(band).lightness(), 90);
    int first_ink = -1;
    for (int x = 0; x < band.width() && first_ink < 0; ++x)
        for (int y = 0; y < band.height(); ++y)
            if (QColor(band.pixel(x, y)).lightness() < 150) {
                first_ink = x;
                break;
            }
    EXPECT_GE(first_ink, 12);

    // The avatar's circle.
    QWidget* avatar = sb->header->avatar;
    EXPECT_EQ(colour_at(avatar, QPoint(4, avatar->height() / 2)), "#d8d8e2");
    EXPECT_EQ(colour_at(avatar, QPoint(0, 0)), "#f5f5f7");
}

TEST_F(WindowLook, InputSitsInItsRoundedContainer) {
    auto* box = window->findChild<QFrame*>("input_container");
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(box->isVisible());
    QWidget* text = window->chat()->input()->line_edit;
    // The 1 px border on its straight left edge, white inside, and a corner
    // rounded off to the white page; in the accent colour while the text
    // has the focus.
    for (const bool focused : {false, true}) {
        SCOPED_TRACE(focused ? "focused" : "not focused");
        if (focused)
            text->setFocus(Qt::OtherFocusReason);
        else
            text->clearFocus();
        ASSERT_TRUE(wait_until([&] { return text->hasFocus() == focused; }, 3000));
        QTest::qWait(150);
        const char* border = focused ? "#6c5ce7" : "#e0e0e6";
        EXPECT_EQ(colour_at(box, QPoint(0, box->height() / 2)), border);
        EXPECT_EQ(colour_at(box, QPoint(6, box->height() / 2)), "#ffffff");
        EXPECT_EQ(colour_at(box, QPoint(0, 0)), "#ffffff");
        EXPECT_EQ(colour_at(box, QPoint(box->width() / 2, 0)), border);
    }
}

// Opens a menu through `open` and hands it, while it shows, to `look`.
void with_open_menu(const std::function<void()>& open, const std::function<void(QMenu*)>& look) {
    bool looked = false;
    QTimer::singleShot(0, [&] {
        QMenu* menu = nullptr;
        wait_until([&] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu && menu->isVisible();
        }, 5000);
        if (menu) {
            QTest::qWait(150);  // its first paint reached the server
            look(menu);
            looked = true;
            menu->close();
        }
    });
    open();
    EXPECT_TRUE(looked);
}

void with_open_menu(QWidget* button, const std::function<void(QMenu*)>& look) {
    with_open_menu([button] { QTest::mouseClick(button, Qt::LeftButton); }, look);
}

TEST_F(WindowLook, MenusHighlightTheirItemInTheSharedColours) {
    const QRect page(window->mapToGlobal(QPoint(0, 0)), window->size());
    for (QWidget* button : {static_cast<QWidget*>(sidebar()->filter_btn), static_cast<QWidget*>(sidebar()->settings_btn)}) {
        QTest::qWait(200);  // the window repainted where the last menu was
        const QImage before = screen_pixels(page);
        with_open_menu(button, [&](QMenu* menu) {
            QAction* first = menu->actions().value(0);
            ASSERT_NE(first, nullptr);
            const QRect r = menu->actionGeometry(first);
            QTest::mouseMove(menu, r.center());
            ASSERT_TRUE(wait_until([&] { return menu->activeAction() == first; }, 3000));
            QTest::qWait(150);
            // Left of its icon, the item's highlight; its text dark on it.
            EXPECT_EQ(colour_at(menu, QPoint(r.left() + 3, r.center().y())), "#eaeaef");
            const QImage item = screen_pixels(QRect(menu->mapToGlobal(r.topLeft()), r.size()));
            const QColor ink = darkest_in(item);
            EXPECT_LT(ink.lightness(), 90) << hex(ink.rgb());
            // Rounded panel: its corners show the window below it, as it
            // was before the menu opened (nothing unpainted).
            const QPoint origin = menu->mapToGlobal(QPoint(0, 0));
            const QImage whole = screen_pixels(QRect(origin, menu->size()));
            for (QPoint c : {QPoint(0, 0), QPoint(whole.width() - 1, 0), QPoint(0, whole.height() - 1),
                             QPoint(whole.width() - 1, whole.height() - 1)})
                EXPECT_EQ(hex(whole.pixel(c)), hex(before.pixel(origin + c - page.topLeft())))
                    << "corner " << c.x() << "," << c.y();
            EXPECT_EQ(hex(whole.pixel(whole.width() / 2, whole.height() - 1)), "#e0e0e6");
        });
    }
}


TEST_F(WindowLook, SidebarMenusAreRoundedPopupsWithTheirSheets) {
    struct Case {
        const char* name;
        std::function<void()> open;
        QString sheet;
    };
    Sidebar* sb = sidebar();
    QListWidget* list = sb->list_widget;
    const Case cases[] = {
        {"filter", [&] { QTest::mouseClick(sb->filter_btn, Qt::LeftButton); }, CONTEXT_MENU_QSS},
        {"conversation",
         [&] { emit list->customContextMenuRequested(list->visualItemRect(list->item(1)).center()); },
         CONTEXT_MENU_QSS},
        {"account", [&] { QTest::mouseClick(sb->settings_btn, Qt::LeftButton); }, SETTINGS_MENU_QSS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_open_menu(c.open, [&](QMenu* menu) {
            EXPECT_NE(qobject_cast<RoundedPopupMenu*>(menu), nullptr);
            EXPECT_EQ(menu->styleSheet(), c.sheet + MENU_SURFACE_QSS);
            for (QAction* a : menu->actions()) {
                if (a->isSeparator()) continue;
                EXPECT_TRUE(a->isIconVisibleInMenu()) << a->text().toStdString();
                if (QMenu* sub = a->menu()) {
                    EXPECT_NE(qobject_cast<RoundedPopupMenu*>(sub), nullptr) << a->text().toStdString();
                    EXPECT_EQ(sub->styleSheet(), SETTINGS_MENU_QSS + MENU_SURFACE_QSS);
                }
            }
        });
    }
    // The account header's buttons paint themselves.
    EXPECT_NE(qobject_cast<GhostIconButton*>(sb->settings_btn), nullptr);
    EXPECT_NE(qobject_cast<GhostIconButton*>(sb->filter_btn), nullptr);
}

// A rounded menu shown over the window: without a compositing manager its
// corners show the window below (never unpainted black) and its border
// follows the cut; its window is translucent while one runs, made again
// when one starts or stops.
TEST_F(WindowLook, RoundedMenuFollowsTheCompositor) {
    RoundedPopupMenu* menu = popup_menu(window.get());
    apply_popup_menu_style(menu, MODE_MENU_QSS);
    menu->addAction("Teach");
    menu->addAction("Task");
    const QPoint at = window->chat()->mapToGlobal(QPoint(200, 200));
    auto show_menu = [&] {
        menu->popup(at);
        EXPECT_TRUE(wait_until([&] { return menu->isVisible(); }, 3000));
        QTest::qWait(150);
    };

    show_menu();
    EXPECT_FALSE(menu->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(menu->mask().isEmpty());
    const QImage whole = screen_pixels(QRect(menu->mapToGlobal(QPoint(0, 0)), menu->size()));
    for (QPoint c : {QPoint(0, 0), QPoint(whole.width() - 1, 0), QPoint(0, whole.height() - 1),
                     QPoint(whole.width() - 1, whole.height() - 1)}) {
        EXPECT_GT(QColor(whole.pixel(c)).lightness(), 200) << "corner " << c.x() << "," << c.y();
        // Inside the rounded corner: the panel's white or its border, never black.
        const QPoint in(c.x() == 0 ? 3 : whole.width() - 4, c.y() == 0 ? 3 : whole.height() - 4);
        EXPECT_GT(QColor(whole.pixel(in)).lightness(), 200) << "inside corner " << in.x() << "," << in.y();
    }
    EXPECT_EQ(outline_gap(menu, MENU_BORDER_COLOR), "");
    menu->hide();

    test::CompositorStandIn manager;
    ASSERT_TRUE(manager.ok());
    show_menu();
    EXPECT_TRUE(menu->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(menu->mask().isEmpty());
    menu->hide();

    manager.stop();
    show_menu();
    EXPECT_FALSE(menu->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(menu->mask().isEmpty());
    menu->hide();
    delete menu;
}

// The account menu's Advanced entries under the pointer: Streamer mode shows
// its hint, an entry that carries no tooltip shows none.
TEST_F(WindowLook, StreamerModeHintShowsOnHover) {
    bool looked = false;
    with_open_menu(sidebar()->settings_btn, [&](QMenu* menu) {
        QMenu* advanced = nullptr;
        for (QAction* a : menu->actions())
            if (a->menu() && a->text() == qtr("settings.advanced")) advanced = a->menu();
        ASSERT_NE(advanced, nullptr);
        // Down to Advanced, then into it.
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Right);
        ASSERT_TRUE(wait_until([&] { return advanced->isVisible(); }, 3000));
        QTest::qWait(150);
        QAction* streamer = nullptr;
        QAction* updates = nullptr;
        for (QAction* a : advanced->actions()) {
            if (a->text() == qtr("settings.streamer_mode")) streamer = a;
            if (a->text() == qtr("settings.check_updates")) updates = a;
        }
        ASSERT_NE(streamer, nullptr);
        ASSERT_NE(updates, nullptr);
        const QPoint over_updates = advanced->actionGeometry(updates).center();
        QTest::mouseMove(advanced, over_updates - QPoint(2, 0));
        QTest::mouseMove(advanced, over_updates);
        QTest::qWait(1500);  // well past the tooltip's delay
        EXPECT_FALSE(QToolTip::isVisible()) << QToolTip::text().toStdString();
        const QPoint over_streamer = advanced->actionGeometry(streamer).center();
        QTest::mouseMove(advanced, over_streamer - QPoint(2, 0));
        QTest::mouseMove(advanced, over_streamer);
        EXPECT_TRUE(wait_until([] { return QToolTip::isVisible(); }, 3000));
        EXPECT_TRUE(QToolTip::text().contains(qtr("settings.streamer_mode_hint").toHtmlEscaped()))
            << QToolTip::text().toStdString();
        looked = true;
        QToolTip::hideText();
        advanced->close();
    });
    EXPECT_TRUE(looked);
}

// A focused button of the sheet shows its own frame in the accent colour,
// with its rounded shape: inside the frame it looks as it does unfocused
// (no focus box over its label or icon). Only the keyboard moves the focus
// there: a click leaves it in the text.
TEST_F(WindowLook, FocusedButtonsOutlineTheirOwnShape) {
    ChatLineEdit* input = window->chat()->input();
    struct Case {
        const char* name;
        QPushButton* button;
        int inset;   // where the frame starts inside the button (its margin)
        int radius;  // the frame's corner radius
    };
    const Case cases[] = {
        {"New Chat", sidebar()->new_btn, 12, 10},
        {"Rec", input->record_btn, 0, 16},
        {"Image", input->image_btn, 0, 16},
        {"gear", sidebar()->settings_btn, 0, 9},
        {"filter", sidebar()->filter_btn, 0, 8},
    };
    QCursor::setPos(window->mapToGlobal(QPoint(window->width() - 5, window->height() - 5)));
    const QColor accent("#6c5ce7");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QPushButton* b = c.button;
        ASSERT_TRUE(b->isVisible());
        input->line_edit->setFocus(Qt::OtherFocusReason);
        QTest::qWait(150);
        const QRect area(b->mapToGlobal(QPoint(0, 0)), b->size());
        const QImage before = screen_pixels(area);
        b->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(wait_until([&] { return b->hasFocus(); }, 3000));
        QTest::qWait(150);
        const QImage focused = screen_pixels(area);
        // The frame's left edge, half-way down: the accent colour.
        const int y = b->height() / 2;
        QColor edge;
        for (int x = c.inset; x < c.inset + 3 && !edge.isValid(); ++x)
            if (QColor(focused.pixel(x, y)) != QColor(before.pixel(x, y))) edge = focused.pixelColor(x, y);
        ASSERT_TRUE(edge.isValid()) << "the frame did not change colour";
        EXPECT_LT(std::abs(edge.hue() - accent.hue()), 12) << hex(edge.rgb());
        EXPECT_GT(edge.saturation(), 60) << hex(edge.rgb());
        // The button's own corner stays the page's colour: the frame keeps its radius.
        EXPECT_EQ(hex(focused.pixel(c.inset, c.inset)), hex(before.pixel(c.inset, c.inset)));
        // Inside the frame nothing changed: the band between the rounded
        // ends from top to bottom, and the middle rows from end to end.
        const int in = c.inset + 3;
        const int r = std::min(c.radius, (b->height() - 2 * c.inset) / 2);
        auto same_in = [&](int x0, int y0, int x1, int y1) {
            for (int yy = y0; yy < y1; ++yy)
                for (int xx = x0; xx < x1; ++xx)
                    ASSERT_EQ(hex(focused.pixel(xx, yy)), hex(before.pixel(xx, yy))) << "at " << xx << "," << yy;
        };
        same_in(c.inset + r, in, b->width() - c.inset - r, b->height() - in);
        same_in(in, y - 2, b->width() - in, y + 3);
        // A press of the mouse (let go outside, so nothing is clicked)
        // leaves the focus in the text: the outline is the keyboard's.
        input->line_edit->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(wait_until([&] { return input->line_edit->hasFocus(); }, 3000));
        QTest::mousePress(b, Qt::LeftButton, {}, b->rect().center());
        QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(-20, -20));
        EXPECT_TRUE(input->line_edit->hasFocus());
    }
}

// Whether `c` is the accent colour, or an antialiased shade of it.
bool accent_like(const QColor& c) {
    static const QColor accent("#6c5ce7");
    return std::abs(c.hue() - accent.hue()) < 12 && c.saturation() > 60;
}

// Whether `focused` shows the accent where `left` (the same place without
// the focus) does not.
bool accent_appears(const QImage& focused, const QImage& left) {
    if (focused.size() != left.size()) return false;
    for (int y = 0; y < focused.height(); ++y)
        for (int x = 0; x < focused.width(); ++x)
            if (focused.pixel(x, y) != left.pixel(x, y) && accent_like(focused.pixelColor(x, y))) return true;
    return false;
}

// Where a Tab stop shows its focus, on screen: the input's box along its
// left edge (the pills inside it have marks of their own), the conversation
// list's current item, any other control itself.
QRect focus_area(QWidget* w) {
    if (w->objectName() == "input_edit") {
        QWidget* box = w->parentWidget();
        return QRect(box->mapToGlobal(QPoint(0, 20)), QSize(3, box->height() - 40));
    }
    if (auto* list = qobject_cast<QListWidget*>(w)) {
        const QRect item = list->visualItemRect(list->currentItem());
        return QRect(list->viewport()->mapToGlobal(item.topLeft()), item.size());
    }
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

// From the input, Tab goes once round the window's controls and back, and
// every stop shows its focus in the accent colour: its pixels change from
// what they are without the focus. Stops that also take the focus from a
// click show nothing after the click, and their mark once a key is used.
TEST_F(WindowLook, EveryTabStopShowsItsFocus) {
    ChatLineEdit* input = window->chat()->input();
    Sidebar* sb = sidebar();
    QWidget* scroll = window->chat()->findChild<QScrollArea*>("chat_scroll");
    ASSERT_NE(scroll, nullptr);
    QCursor::setPos(window->mapToGlobal(QPoint(window->width() - 5, window->height() - 5)));
    input->line_edit->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(wait_until([&] { return input->line_edit->hasFocus(); }, 3000));
    QTest::qWait(150);

    struct Stop {
        QWidget* widget;
        QRect area;
        QImage focused, left;
    };
    std::vector<Stop> stops;
    QWidget* f = input->line_edit;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(f->isVisible() && f->width() > 0 && f->height() > 0)
            << "a stop that cannot be seen: " << f->metaObject()->className();
        const QRect area = focus_area(f);
        stops.push_back({f, area, screen_pixels(area), {}});
        QTest::keyClick(f, Qt::Key_Tab);
        ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() && QApplication::focusWidget() != f; }, 3000));
        QTest::qWait(150);
        stops.back().left = screen_pixels(area);
        f = QApplication::focusWidget();
        if (f == input->line_edit) break;
    }
    ASSERT_EQ(f, input->line_edit) << "Tab did not come round to the input";
    std::vector<QWidget*> reached;
    for (const Stop& s : stops) reached.push_back(s.widget);
    const std::vector<QWidget*> expected = {input->line_edit, input->record_btn, input->image_btn, input->send_btn,
                                            sb->settings_btn, sb->new_btn,       sb->filter_btn,   sb->list_widget,
                                            scroll};
    EXPECT_EQ(reached, expected);
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.widget->metaObject()->className() + std::string(" ") + s.widget->objectName().toStdString());
        EXPECT_TRUE(accent_appears(s.focused, s.left)) << "no focus mark";
    }

    // Clicks leave no mark. The painted buttons keep the focus in the text
    // (let go outside, so nothing is clicked).
    for (QWidget* b : {static_cast<QWidget*>(input->send_btn), static_cast<QWidget*>(sb->settings_btn),
                       static_cast<QWidget*>(sb->filter_btn)}) {
        QTest::mousePress(b, Qt::LeftButton, {}, b->rect().center());
        QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(-20, -20));
        EXPECT_TRUE(input->line_edit->hasFocus()) << b->objectName().toStdString();
    }
    // A click on a conversation gives the list the focus without a mark;
    // Down there moves to the next one and shows it.
    QListWidget* list = sb->list_widget;
    const QRect first = list->visualItemRect(list->item(0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first.center());
    ASSERT_TRUE(wait_until([&] { return list->hasFocus() && list->currentRow() == 0; }, 3000));
    QTest::qWait(150);
    const QImage clicked = screen_pixels(focus_area(list));
    input->line_edit->setFocus(Qt::OtherFocusReason);
    QTest::qWait(150);
    EXPECT_FALSE(accent_appears(clicked, screen_pixels(focus_area(list)))) << "a click showed the focus mark";
    const QRect second = focus_area(list).translated(0, list->visualItemRect(list->item(1)).top() - first.top());
    const QImage before = screen_pixels(second);
    list->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(list, Qt::Key_Down);
    ASSERT_TRUE(wait_until([&] { return list->currentRow() == 1; }, 3000));
    QTest::qWait(150);
    EXPECT_TRUE(accent_appears(screen_pixels(second), before));
}

// The checklist panel over a light window: without a compositing manager
// its window is cut to the rounded card, so the corners show the window
// below and no pixel there is black, and its outline follows the cut; a manager that starts makes it
// translucent again, one that stops cuts it again. All its rows show.
TEST_F(WindowLook, ChecklistPanelCornersShowTheWindowBelow) {
    test::TempDir dir("panel_todos");
    todos::set_todos_dir(dir.path());
    TodoOverlay* panel = window->todo_overlay();
    ASSERT_NE(panel, nullptr);
    test::write_file(dir / (panel->conv_id().toStdString() + ".json"),
                     R"([{"status": "completed", "content": "Open the settings"},
                         {"status": "in_progress", "content": "Find the language"},
                         {"status": "pending", "content": "Switch it to English"},
                         {"status": "pending", "content": "Check the texts"}])");
    // Where the panel will sit: the bottom-right corner of the free area.
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect under(free.right() - 499, free.bottom() - 699, 500, 700);
    const QColor below("#f0e6c8");
    test::ProbeWindow probe(
        {.x = under.x(), .y = under.y(), .width = under.width(), .height = under.height(), .color = "f0e6c8"});
    ASSERT_TRUE(probe.ready());
    QTest::qWait(300);
    panel->activate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    panel->update_todos();
    QTest::qWait(400);  // placed after its content, and painted

    // Every row shows, without scrolling.
    auto* rows = panel->findChild<QScrollArea*>();
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->verticalScrollBar()->maximum(), 0);
    EXPECT_GE(rows->height(), rows->widget()->sizeHint().height());

    const QRect g = panel->geometry();
    ASSERT_TRUE(under.contains(g)) << "the probe does not lie under the panel";
    auto corners_clean = [&](std::string* why) {
        const QImage img = screen_pixels(g);
        for (QPoint c : {QPoint(0, 0), QPoint(g.width() - 1, 0), QPoint(0, g.height() - 1),
                         QPoint(g.width() - 1, g.height() - 1)}) {
            if (QColor(img.pixel(c)) != below) {
                *why = "corner " + std::to_string(c.x()) + "," + std::to_string(c.y()) + " " + hex(img.pixel(c));
                return false;
            }
            // The corner's square: the window below, the card's outline or its white.
            const int sx = c.x() == 0 ? 0 : g.width() - 16, sy = c.y() == 0 ? 0 : g.height() - 16;
            for (int y = sy; y < sy + 16; ++y)
                for (int x = sx; x < sx + 16; ++x)
                    if (QColor(img.pixel(x, y)).lightness() < 200) {
                        *why = "dark pixel " + std::to_string(x) + "," + std::to_string(y) + " " + hex(img.pixel(x, y));
                        return false;
                    }
        }
        return true;
    };
    std::string why;
    EXPECT_FALSE(panel->translucent());
    EXPECT_TRUE(wait_until([&] { return corners_clean(&why); }, 3000)) << why;
    EXPECT_EQ(outline_gap(panel, "#e6e6ee"), "");

    test::CompositorStandIn manager;
    ASSERT_TRUE(manager.ok());
    EXPECT_TRUE(wait_until([&] { return panel->translucent(); }, 3 * TodoOverlay::COMPOSITOR_CHECK_MS));
    EXPECT_TRUE(panel->mask().isEmpty());
    manager.stop();
    EXPECT_TRUE(wait_until([&] { return !panel->translucent(); }, 3 * TodoOverlay::COMPOSITOR_CHECK_MS));
    EXPECT_TRUE(wait_until([&] { return corners_clean(&why); }, 3000)) << why;
    panel->hide();
    todos::set_todos_dir({});
}

// Set in the child that runs the recording bar's case at scale 2.
constexpr const char kLookScale[] = "ZEPHRA_WINDOW_LOOK_SCALE";

// What the screen shows of `w`, in device pixels (twice its logical size at
// scale 2).
QImage device_pixels_of(QWidget* w) {
    const QImage img = screen_pixels(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
    EXPECT_EQ(img.width(), qRound(w->width() * w->devicePixelRatioF()));
    return img;
}

// The recording bar cut to its mask, at any scale: every device pixel of a
// logical pixel inside the mask beside its edge shows the outline, every one
// outside the mask the window below. Empty when so, else the first pixel that
// is not.
std::string bar_cut_fault(QWidget* bar, const QColor& below, const QColor& outline) {
    const QRegion m = bar->mask();
    if (m.isEmpty()) return "the window has no mask";
    const QImage img = device_pixels_of(bar);
    const double dpr = bar->devicePixelRatioF();
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QPoint l(static_cast<int>(x / dpr), static_cast<int>(y / dpr));
            const QColor c = img.pixelColor(x, y);
            const std::string at = std::to_string(x) + "," + std::to_string(y) + " " + hex(c.rgb());
            if (!m.contains(l)) {
                if (c != below) return "outside the cut " + at;
                continue;
            }
            const bool edge = !m.contains(l + QPoint(-1, 0)) || !m.contains(l + QPoint(1, 0)) ||
                              !m.contains(l + QPoint(0, -1)) || !m.contains(l + QPoint(0, 1));
            if (edge && c != outline) return "edge " + at;
        }
    return {};
}

// The recording bar over a light window, on a desktop without a compositing
// manager: its window is cut to the rounded bar, so its corners show the
// window below, never black, and an unbroken outline runs along the cut; a
// manager that starts makes it translucent (the corners show what lies below
// through the window itself), one that stops cuts it again.
TEST_F(WindowLook, RecordingBarCornersShowTheWindowBelow) {
    if (const char* scale = std::getenv(kLookScale)) {
        ASSERT_EQ(qApp->devicePixelRatio(), std::atof(scale)) << "the child did not start at its scale";
    }
    ASSERT_FALSE(platform::compositing_active()) << "the test server already runs a compositing manager";
    // Under the top of the screen, where the bar shows (in device pixels).
    const QColor below("#f0e6c8");
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const int dpr = qRound(qApp->devicePixelRatio());
    test::ProbeWindow probe({.x = 0, .y = 0, .width = screen.width() * dpr, .height = 200 * dpr, .color = "f0e6c8"});
    ASSERT_TRUE(probe.ready());
    QTest::qWait(300);

    FloatingRecorderBar bar;
    bar.start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    QTest::qWait(300);
    ASSERT_LT(bar.geometry().bottom(), 200) << "the probe does not lie under the bar";
    const QColor fill(30, 30, 36), outline = QColor::fromRgb(FloatingRecorderBar::CUT_OUTLINE);
    // The corners' squares: the window below, the outline or the bar's fill.
    auto corners_clean = [&](std::string* why) {
        const QImage img = device_pixels_of(&bar);
        const int n = 9 * dpr, w = img.width(), h = img.height();
        for (QPoint c : {QPoint(0, 0), QPoint(w - n, 0), QPoint(0, h - n), QPoint(w - n, h - n)})
            for (int y = c.y(); y < c.y() + n; ++y)
                for (int x = c.x(); x < c.x() + n; ++x) {
                    const QColor px = img.pixelColor(x, y);
                    if (px != below && px != outline && px != fill) {
                        *why = std::to_string(x) + "," + std::to_string(y) + " " + hex(px.rgb());
                        return false;
                    }
                }
        const QImage at0 = img.copy(0, 0, 1, 1);
        if (at0.pixelColor(0, 0) != below) {
            *why = "corner " + hex(at0.pixel(0, 0));
            return false;
        }
        return true;
    };
    std::string why;
    EXPECT_FALSE(bar.translucent());
    EXPECT_TRUE(wait_until([&] { return corners_clean(&why); }, 3000)) << why;
    EXPECT_EQ(bar_cut_fault(&bar, below, outline), "");
    // Inside, the bar is drawn opaque: its dark fill beside the time.
    const QImage inside = device_pixels_of(&bar);
    EXPECT_EQ(hex(inside.pixel(inside.width() / 2, 2 * dpr)), hex(fill.rgb()));

    // A real compositing manager: the corners blend with what lies below.
    QProcess manager;
    manager.start("xcompmgr", {});
    const bool real = manager.waitForStarted(5000);
    std::unique_ptr<test::CompositorStandIn> stand_in;
    if (!real) {
        stand_in = std::make_unique<test::CompositorStandIn>();
        ASSERT_TRUE(stand_in->ok());
    }
    ASSERT_TRUE(wait_until([] { return platform::compositing_active(); }, 5000));
    EXPECT_TRUE(wait_until([&] { return bar.translucent(); }, 3 * FloatingRecorderBar::COMPOSITOR_CHECK_MS));
    EXPECT_TRUE(bar.mask().isEmpty());
    if (real) {
        // The corner shows the window below; the bar's middle tints it dark.
        auto blended = [&] {
            const QImage img = device_pixels_of(&bar);
            const QColor corner = img.pixelColor(0, 0), mid = img.pixelColor(img.width() / 2, 2 * dpr);
            return corner == below && mid != fill && mid.lightness() < below.lightness() && mid.lightness() > 20;
        };
        EXPECT_TRUE(wait_until(blended, 3000)) << hex(device_pixels_of(&bar).pixel(0, 0));
        manager.kill();
        manager.waitForFinished();
    } else {
        stand_in->stop();
    }
    ASSERT_TRUE(wait_until([] { return !platform::compositing_active(); }, 5000));
    EXPECT_TRUE(wait_until([&] { return !bar.translucent(); }, 3 * FloatingRecorderBar::COMPOSITOR_CHECK_MS));
    EXPECT_TRUE(wait_until([&] { return corners_clean(&why); }, 3000)) << why;
    EXPECT_EQ(bar_cut_fault(&bar, below, outline), "");
    bar.stop();
}

// The recording bar's case again at scale 2, in a child process (Qt takes
// its scale factor once, at start).
TEST(WindowLookAtScale2, RecordingBarCasesHold) {
    const auto run = test::run_self("WindowLook.RecordingBar*", {{"QT_SCALE_FACTOR", "2"}, {kLookScale, "2"}});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

// The lightest pixel of a region: text drawn light on a dark ground.
QColor lightest_in(const QImage& img) {
    QColor best(Qt::black);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.lightness() > best.lightness()) best = c;
        }
    return best;
}

// What `w` shows on screen, in its own coordinates.
QImage pixels_of(QWidget* w) { return screen_pixels(QRect(w->mapToGlobal(QPoint(0, 0)), w->size())); }

std::string hex_at(const QImage& img, int x, int y) { return hex(img.pixel(x, y)); }

// A chip's 14 px rounded corners: outside the arc the page's white, on the
// arc its "#e3e5ea" border (antialiased, so somewhat lighter), inside it the
// fill; the straight edges carry the border up to where the arcs begin.
void expect_rounded_outline(const QImage& chip, const char* bottom_fill) {
    const int w = chip.width(), h = chip.height();
    EXPECT_EQ(hex_at(chip, w / 2, 0), "#e3e5ea");
    EXPECT_EQ(hex_at(chip, 0, h / 2), "#e3e5ea");
    EXPECT_EQ(hex_at(chip, w - 1, h / 2), "#e3e5ea");
    EXPECT_EQ(hex_at(chip, w / 2, h - 1), "#e3e5ea");
    // The straight top edge runs right up to the arc's start, 14 px in.
    EXPECT_EQ(hex_at(chip, 15, 0), "#e3e5ea");
    EXPECT_EQ(hex_at(chip, w - 16, 0), "#e3e5ea");
    EXPECT_EQ(hex_at(chip, 15, h - 1), "#e3e5ea");
    struct Corner {
        const char* name;
        int x, y, dx, dy;  // the corner pixel and the way into the chip
        const char* fill;
    };
    const Corner corners[] = {{"top left", 0, 0, 1, 1, "#ffffff"},
                              {"top right", w - 1, 0, -1, 1, "#ffffff"},
                              {"bottom left", 0, h - 1, 1, -1, bottom_fill},
                              {"bottom right", w - 1, h - 1, -1, -1, bottom_fill}};
    for (const Corner& c : corners) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex_at(chip, c.x, c.y), "#ffffff");                       // outside: the page
        EXPECT_EQ(hex_at(chip, c.x + 1 * c.dx, c.y + 1 * c.dy), "#ffffff");  // still outside the arc
        // On the arc at 45 degrees (about 4 px in on both axes) the border.
        int darkest = 255;
        for (int i = 3; i <= 5; ++i)
            for (int j = 3; j <= 5; ++j)
                darkest = std::min(darkest, QColor(chip.pixel(c.x + i * c.dx, c.y + j * c.dy)).lightness());
        EXPECT_LE(darkest, 240);
        // Inside the arc the chip's fill.
        EXPECT_EQ(hex_at(chip, c.x + 9 * c.dx, c.y + 9 * c.dy), c.fill);
    }
}

TEST_F(WindowLook, ToolChipKeepsItsRoundedOutlineCollapsedAndExpanded) {
    show_records(Json::array(
        {Json{{"role", "user"}, {"content", "List the folder"}},
         Json{{"role", "assistant"},
              {"content", ""},
              {"tool_calls", Json::array({Json{{"id", "c1"},
                                               {"name", "list_dir"},
                                               {"input", R"({"path": "."})"},
                                               {"result", "a.txt"}}})}}}));
    auto* chip = window->chat()->findChild<_ToolChip*>();
    ASSERT_NE(chip, nullptr);
    ASSERT_TRUE(chip->isVisible());
    ASSERT_GE(chip->width(), 120);
    {
        SCOPED_TRACE("collapsed");
        expect_rounded_outline(pixels_of(chip), "#ffffff");
    }

    QTest::mouseClick(chip->header(), Qt::LeftButton, {}, QPoint(40, chip->header()->height() / 2));
    ASSERT_TRUE(chip->expanded());
    // Away from the pointer, which leaves the chip's hover look alone.
    QTest::mouseMove(window.get(), QPoint(window->width() - 5, window->height() - 5));
    QTest::qWait(250);
    SCOPED_TRACE("expanded");
    const QImage open = pixels_of(chip);
    expect_rounded_outline(open, "#f8faff");
    // The detail panel's fill reaches behind the "Input:" text: right of the
    // text's short lines, inside the label, nothing white.
    QLabel* input = chip->input_label;
    ASSERT_TRUE(input->isVisible());
    const QPoint in = input->mapTo(chip, QPoint(input->width() - 10, input->height() / 2));
    EXPECT_EQ(hex_at(open, in.x(), in.y()), "#f8faff");
    const QPoint top_left = input->mapTo(chip, QPoint(0, 0));
    EXPECT_EQ(hex_at(open, top_left.x(), top_left.y()), "#f8faff");
    // The panel's top border divides it from the header.
    const int panel_top = chip->detail()->mapTo(chip, QPoint(0, 0)).y();
    EXPECT_EQ(hex_at(open, chip->width() / 2, panel_top), "#e8edf5");
}

TEST_F(WindowLook, NoticesShowTheirFill) {
    struct Case {
        QString text;
        bool error;
        const char* fill;
        const char* edge;  // the straight left edge: the error's border, else the fill
    };
    const Case cases[] = {{qtr("chat.stopped"), false, "#f5f5f7", "#f5f5f7"},
                          {QStringLiteral("Error: the gateway did not answer"), true, "#fff0f0", "#ffcccc"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        window->chat()->add_notice(c.text, c.error);
        QTest::qWait(250);
        auto* notice = window->chat()->message_rows().last();
        ASSERT_EQ(notice->objectName(), c.error ? "system_message_error" : "system_message");
        const QImage img = pixels_of(notice);
        const int mid = img.height() / 2;
        // The rounded ends show the page; the straight edge its border or fill.
        EXPECT_EQ(hex_at(img, 0, 0), "#ffffff");
        EXPECT_EQ(hex_at(img, 0, mid), c.edge);
        // The fill around the text and behind the label left of the text.
        EXPECT_EQ(hex_at(img, 30, mid), c.fill);
        auto* label = notice->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        const QPoint lp = label->mapTo(notice, QPoint(4, label->height() / 2));
        EXPECT_EQ(hex_at(img, lp.x(), lp.y()), c.fill);
        EXPECT_EQ(hex_at(img, img.width() / 2, 2), c.fill);
        // The text is drawn on it, darker than the fill.
        EXPECT_LT(darkest_in(img).lightness(), 200);
    }
}

// A picture file and a recording folder with three frames for the viewers.
struct ViewerFiles {
    QTemporaryDir dir;
    QString picture, recording;
    ViewerFiles() {
        QImage pic(640, 400, QImage::Format_RGB32);
        pic.fill(QColor("#3d8f5a"));
        picture = dir.filePath("view.png");
        pic.save(picture);
        recording = dir.filePath("rec_look01");
        QDir().mkpath(recording + "/original/frames");
        for (int i = 0; i < 3; ++i) {
            QImage frame(320, 180, QImage::Format_RGB32);
            frame.fill(QColor("#5a4bd1"));
            frame.save(QStringLiteral("%1/original/frames/frame_%2.png").arg(recording).arg(i, 5, 10, QLatin1Char('0')));
        }
    }
};

// Clicks the thumbnail and hands the viewer it opens, shown, to `look`.
void with_viewer(QWidget* thumb, const std::function<void(QDialog*)>& look) {
    QDialog* dialog = nullptr;
    set_dialog_runner_for_tests([&](QDialog* d) { dialog = d; });
    QTest::mouseClick(thumb, Qt::LeftButton);
    set_dialog_runner_for_tests({});
    ASSERT_NE(dialog, nullptr);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    QTest::qWait(250);
    look(dialog);
    dialog->close();
    delete dialog;
}

TEST_F(WindowLook, ImageViewerIsDarkAroundThePictureAndBehindItsCaption) {
    ViewerFiles files;
    show_records(Json::array({Json{{"role", "user"},
                                   {"content", "Look"},
                                   {"attachments", Json::array({Json{{"type", "image"},
                                                                     {"url", files.picture.toStdString()},
                                                                     {"name", "view.png"}}})}}}));
    auto* thumb = window->chat()->findChild<_ChatImageThumb*>();
    ASSERT_NE(thumb, nullptr);
    with_viewer(thumb, [&](QDialog* d) {
        auto* viewer = qobject_cast<ImagePreviewDialog*>(d);
        ASSERT_NE(viewer, nullptr);
        QLabel* area = viewer->image_area();
        const QImage img = pixels_of(area);
        ASSERT_TRUE(area->pixmap().width() > 0);
        const QSize pic = area->pixmap().size();
        // The picture fills the area's width; above and below it the dialog's dark ground.
        ASSERT_LT(pic.height(), area->height() - 4);
        EXPECT_EQ(hex_at(img, img.width() / 2, img.height() / 2), "#3d8f5a");
        EXPECT_EQ(hex_at(img, img.width() / 2, 1), "#1a1a1f");
        EXPECT_EQ(hex_at(img, img.width() / 2, img.height() - 2), "#1a1a1f");
        EXPECT_EQ(hex_at(img, 1, 1), "#1a1a1f");
        // Between the area and the dialog's edge too.
        EXPECT_EQ(colour_at(viewer, QPoint(4, 4)), "#1a1a1f");
        // The caption: grey text on the dark footer, no box of its own.
        QLabel* caption = viewer->caption();
        EXPECT_EQ(caption->text(), QString::fromUtf8("640 × 400"));
        const QImage cap = pixels_of(caption);
        EXPECT_EQ(hex_at(cap, cap.width() - 1, 1), "#1a1a1f");
        EXPECT_EQ(hex_at(cap, 0, 0), "#1a1a1f");
        const QColor ink = lightest_in(cap);
        EXPECT_GT(ink.lightness(), 90) << hex(ink.rgb());
        EXPECT_LT(ink.lightness(), 170) << hex(ink.rgb());
    });
}

TEST_F(WindowLook, RecordingPlayerCounterIsLightOnItsDarkFooter) {
    ViewerFiles files;
    show_records(Json::array({Json{{"role", "user"},
                                   {"content", "My demo"},
                                   {"attachments", Json::array({Json{{"type", "recording"},
                                                                     {"rec_id", "look01"},
                                                                     {"path", files.recording.toStdString()},
                                                                     {"duration", 3.0},
                                                                     {"name", "rec_look01"}}})}}}));
    auto* thumb = window->chat()->findChild<_ChatRecordingThumb*>();
    ASSERT_NE(thumb, nullptr);
    with_viewer(thumb, [&](QDialog* d) {
        auto* player = qobject_cast<RecordingPreviewDialog*>(d);
        ASSERT_NE(player, nullptr);
        QLabel* counter = player->counter();
        EXPECT_EQ(counter->text(), "1 / 3");
        const QImage img = pixels_of(counter);
        EXPECT_EQ(hex_at(img, 0, 0), "#111111");
        EXPECT_EQ(hex_at(img, img.width() - 1, img.height() - 1), "#111111");
        EXPECT_GT(lightest_in(img).lightness(), 200);
        // The footer around it and the dialog's edge: the same dark ground.
        const QPoint beside = counter->mapTo(player, QPoint(-6, counter->height() / 2));
        EXPECT_EQ(colour_at(player, beside), "#111111");
        EXPECT_EQ(colour_at(player, QPoint(3, 3)), "#111111");
    });
}

}  // namespace
}  // namespace zephra::ui
