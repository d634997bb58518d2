#include "ui/style/app_icon.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "ui/style/host_os.h"

namespace zephra::ui {

namespace {

QString& forced_asset_dir() {
    static QString dir;
    return dir;
}
QString& forced_exe() {
    static QString exe;
    return exe;
}

QString executable_path() {
    if (!forced_exe().isEmpty()) return forced_exe();
    return QCoreApplication::applicationFilePath();
}

}  // namespace

void set_ui_asset_paths_for_tests(const QString& dir, const QString& exe) {
    forced_asset_dir() = dir;
    forced_exe() = exe;
}

QString ui_executable_path() { return executable_path(); }

QString ui_asset_dir() {
    if (!forced_asset_dir().isEmpty()) return forced_asset_dir();
    // A packaged program carries its assets in "app/ui" beside the executable.
    const QString packaged = QFileInfo(executable_path()).absolutePath() + QStringLiteral("/app/ui");
    if (QFileInfo(packaged).isDir()) return packaged;
    return QStringLiteral(ZEPHRA_UI_SOURCE_DIR);
}

QStringList icon_search_paths() {
    QStringList paths;
    if (on_macos()) {
        QString exe = executable_path();
        exe.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (exe.contains(QStringLiteral("/Contents/MacOS/"))) {
            const QString resources = QDir::cleanPath(QFileInfo(exe).absolutePath() + QStringLiteral("/../Resources"));
            paths << resources + QStringLiteral("/AppIcon.icns") << resources + QStringLiteral("/icon.icns");
        }
    }
    const QString dir = ui_asset_dir();
    const QStringList names = on_macos() ? QStringList{"icon.icns", "icon.png", "icon.ico"}
                                         : QStringList{"icon.ico", "icon.png", "icon.icns"};
    for (const QString& name : names) paths << dir + QLatin1Char('/') + name;
    return paths;
}

std::optional<QIcon> load_app_icon(QWidget* parent) {
    for (const QString& path : icon_search_paths()) {
        if (!QFileInfo(path).isFile()) continue;
        QIcon icon(path);
        if (!icon.isNull() && !icon.availableSizes().isEmpty()) return icon;
    }
    const QIcon app = QApplication::windowIcon();
    if (!app.isNull()) return app;
    if (parent && !parent->windowIcon().isNull()) return parent->windowIcon();
    return std::nullopt;
}

QPixmap icon_pixmap(const QIcon& icon, int size) {
    QPixmap pix = icon.pixmap(size, size);
    if (pix.isNull()) {
        QList<QSize> sizes = icon.availableSizes();
        std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() > b.width(); });
        for (QSize s : sizes) {
            pix = icon.pixmap(s);
            if (!pix.isNull()) break;
        }
    }
    if (pix.isNull()) return QPixmap();
    return pix.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QIcon mac_menu_bar_icon(const QIcon& source) {
    double ratio = 2.0;
    if (qGuiApp) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) ratio = std::max(1.0, screen->devicePixelRatio());
    }
    const int px = std::max(22, static_cast<int>(std::lround(22 * ratio)));
    QPixmap pix = icon_pixmap(source, px);
    if (pix.isNull()) return source;
    pix.setDevicePixelRatio(ratio);
    return QIcon(pix);
}

}  // namespace zephra::ui
