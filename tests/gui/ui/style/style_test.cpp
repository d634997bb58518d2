// The shared look: the style sheets parse, the painted buttons follow their
// sizes and states, menus get their icons, and the application icon is
// found where it should be.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QIconEngine>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "support/temp_home.h"
#include "ui/style/app_icon.h"
#include "ui/style/host_os.h"
#include "ui/style/icon_buttons.h"
#include "ui/style/menu_utils.h"
#include "ui/style/styles.h"

using namespace zephra::ui;

namespace {

QStringList g_warnings;
void collect(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type == QtWarningMsg) g_warnings << msg;
}

// Counts paint events of one widget.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

}  // namespace

TEST(Styles, EverySheetParsesWithoutWarnings) {
    for (const QString& sheet : {STYLESHEET, CONTEXT_MENU_QSS, SETTINGS_MENU_QSS, ATTACH_MENU_QSS, MODE_MENU_QSS}) {
        g_warnings.clear();
        auto old = qInstallMessageHandler(collect);
        QWidget w;
        w.setStyleSheet(sheet);
        QMenu menu(&w);
        menu.addAction("x");
        menu.ensurePolished();
        w.show();
        QApplication::processEvents();
        qInstallMessageHandler(old);
        EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join("\n").toStdString();
    }
    EXPECT_TRUE(ATTACH_MENU_QSS.startsWith(CONTEXT_MENU_QSS));
    EXPECT_TRUE(CONTEXT_MENU_QSS.contains("QMenu::separator"));
    EXPECT_FALSE(MODE_MENU_QSS.contains("QMenu::separator"));
    EXPECT_FALSE(MODE_MENU_QSS.contains(":disabled"));
}

TEST(IconButtons, GhostRadiusFollowsSize) {
    EXPECT_EQ(GhostIconButton("close", 24).radius(), 8);
    EXPECT_EQ(GhostIconButton("close", 30).radius(), 9);
    GhostIconButton b("filter");
    EXPECT_EQ(b.size(), QSize(30, 30));
    EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
}

TEST(IconButtons, SetKindRepaintsOnlyOnChangeSetStateAlways) {
    FilledCircleIconButton b("pause", QColor("#6c5ce7"), 24);
    b.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
    PaintCounter counter;
    b.installEventFilter(&counter);
    QApplication::processEvents();
    counter.paints = 0;

    b.set_kind("pause");
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
    b.set_kind("play");
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 1);
    b.set_state("play", QColor("#6c5ce7"));
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 2);
    EXPECT_EQ(b.kind(), "play");
}

TEST(IconButtons, FilledButtonPaintsWhiteGlyphOnItsColourAndGreysWhenDisabled) {
    FilledCircleIconButton b("play", QColor("#00b894"), 40);
    QImage img = b.grab().toImage();
    EXPECT_EQ(img.pixelColor(20, 20), QColor(Qt::white));   // inside the triangle
    EXPECT_EQ(img.pixelColor(20, 3), QColor("#00b894"));   // circle above the glyph
    b.setEnabled(false);
    img = b.grab().toImage();
    EXPECT_EQ(img.pixelColor(20, 3), QColor("#d0d0d8"));
}

TEST(IconButtons, GhostButtonDrawsItsGlyphInTheInk) {
    GhostIconButton b("close", 30, QColor("#ff0000"));
    const QImage img = b.grab().toImage();
    int red = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++red;
        }
    EXPECT_GT(red, 20);  // two strokes of the cross
    EXPECT_NE(img.pixelColor(1, 1), QColor("#eeeef1"));  // no highlight until hovered
}

TEST(Menus, IconsVisibleOneSubmenuLevelDeep) {
    QMenu top;
    QAction* a = top.addAction("a");
    top.addSeparator();
    QMenu* sub = top.addMenu("sub");
    QAction* b = sub->addAction("b");
    QMenu* subsub = sub->addMenu("subsub");
    QAction* c = subsub->addAction("c");
    for (QAction* x : {a, b, c}) x->setIconVisibleInMenu(false);
    enable_menu_icons(&top);
    EXPECT_TRUE(a->isIconVisibleInMenu());
    EXPECT_TRUE(b->isIconVisibleInMenu());
    EXPECT_FALSE(c->isIconVisibleInMenu());
}

TEST(Menus, PopupMenuGetsTheSheetAndTheTransparentSurface) {
    QWidget parent;
    RoundedPopupMenu* menu = popup_menu(&parent);
    menu->addAction("x");
    finalize_popup_menu(menu, MODE_MENU_QSS);
    EXPECT_EQ(menu->styleSheet(), MODE_MENU_QSS + MENU_SURFACE_QSS);
    QMenu plain;
    apply_popup_menu_style(&plain);
    EXPECT_EQ(plain.styleSheet(), CONTEXT_MENU_QSS);
    // Its rounded panel is painted by the menu itself.
    const QImage img = menu->grab().toImage();
    EXPECT_EQ(img.pixelColor(img.width() / 2, 0), QColor("#e0e0e6"));
}

namespace {
// An icon that has only a 64 px picture and answers nothing for other sizes.
class OnlyLargeEngine final : public QIconEngine {
public:
    void paint(QPainter*, const QRect&, QIcon::Mode, QIcon::State) override {}
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        if (size != QSize(64, 64)) return QPixmap();
        QPixmap p(64, 32);
        p.fill(Qt::red);
        return p;
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(16, 16), QSize(64, 64)}; }
    QIconEngine* clone() const override { return new OnlyLargeEngine; }
};
}  // namespace

TEST(AppIcon, PixmapFallsBackToTheLargestAvailableSize) {
    const QIcon icon(new OnlyLargeEngine);
    const QPixmap pix = icon_pixmap(icon, 22);
    ASSERT_FALSE(pix.isNull());
    EXPECT_EQ(pix.size(), QSize(22, 11));  // aspect kept
    EXPECT_TRUE(icon_pixmap(QIcon(), 22).isNull());
}

TEST(AppIcon, MenuBarIconIs22PointsAtTheScreenRatio) {
    QPixmap src(100, 100);
    src.fill(Qt::blue);
    const QIcon icon = mac_menu_bar_icon(QIcon(src));
    const QList<QSize> sizes = icon.availableSizes();
    ASSERT_FALSE(sizes.isEmpty());
    EXPECT_EQ(sizes.front(), QSize(22, 22));  // ratio 1 under Xvfb
    const QIcon empty;
    EXPECT_TRUE(mac_menu_bar_icon(empty).isNull());
}

TEST(AppIcon, SearchPathsByPlatformAndBundle) {
    zephra::test::TempDir dir("assets");
    const QString assets = QString::fromStdString(dir.path().string());
    set_ui_asset_paths_for_tests(assets, "/Applications/Zephra.app/Contents/MacOS/Zephra");
    set_host_os_for_tests(HostOs::Mac);
    EXPECT_EQ(icon_search_paths(), (QStringList{"/Applications/Zephra.app/Contents/Resources/AppIcon.icns",
                                                "/Applications/Zephra.app/Contents/Resources/icon.icns",
                                                assets + "/icon.icns", assets + "/icon.png", assets + "/icon.ico"}));
    set_host_os_for_tests(HostOs::Other);
    EXPECT_EQ(icon_search_paths(), (QStringList{assets + "/icon.ico", assets + "/icon.png", assets + "/icon.icns"}));

    // No file and no window icon: none; a window icon of the parent: that one.
    QWidget parent;
    EXPECT_FALSE(load_app_icon(&parent).has_value());
    QPixmap px(8, 8);
    px.fill(Qt::green);
    parent.setWindowIcon(QIcon(px));
    ASSERT_TRUE(load_app_icon(&parent).has_value());
    // A readable icon file wins.
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(Qt::red);
    ASSERT_TRUE(img.save(assets + "/icon.png"));
    const auto found = load_app_icon(&parent);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
    set_host_os_for_tests(std::nullopt);
    set_ui_asset_paths_for_tests("", "");
}
