#include "ui/style/app_icon.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QtEndian>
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

QIcon read_ico_icon(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray data = file.readAll();
    auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(data.constData() + at); };
    auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(data.constData() + at); };
    auto i32 = [&](qsizetype at) { return qFromLittleEndian<qint32>(data.constData() + at); };
    if (data.size() < 6 || u16(0) != 0 || u16(2) != 1) return {};
    const int count = u16(4);
    if (data.size() < 6 + 16 * qsizetype(count)) return {};
    QIcon icon;
    for (int i = 0; i < count; ++i) {
        const qsizetype entry = 6 + 16 * qsizetype(i);
        const qsizetype size = u32(entry + 8), offset = u32(entry + 12);
        if (offset > data.size() || size > data.size() - offset) return {};
        const QByteArray image = QByteArray::fromRawData(data.constData() + offset, size);
        QImage img;
        if (image.startsWith("\x89PNG\r\n\x1a\n")) {
            img.loadFromData(image, "PNG");
        } else {
            // A bottom-up 32-bit BGRA bitmap followed by its 1-bit mask; any
            // other kind of entry goes to Qt's reader.
            if (size < 40 || u32(offset) < 40 || u16(offset + 12) != 1 || u16(offset + 14) != 32 ||
                u32(offset + 16) != 0)
                return {};
            const qint32 w = i32(offset + 4), h2 = i32(offset + 8);
            if (w <= 0 || w > 1024 || h2 <= 0 || h2 % 2 || h2 / 2 > 1024) return {};
            const int h = h2 / 2;
            const qsizetype pixels = offset + u32(offset);
            const qsizetype row = 4 * qsizetype(w), mask_row = ((w + 31) / 32) * 4;
            if (pixels + row * h > offset + size) return {};
            img = QImage(w, h, QImage::Format_ARGB32);
            bool any_alpha = false;
            for (int y = 0; y < h; ++y) {
                const uchar* src = reinterpret_cast<const uchar*>(data.constData() + pixels + row * (h - 1 - y));
                auto* dst = reinterpret_cast<QRgb*>(img.scanLine(y));
                for (int x = 0; x < w; ++x) {
                    dst[x] = qRgba(src[4 * x + 2], src[4 * x + 1], src[4 * x], src[4 * x + 3]);
                    any_alpha = any_alpha || src[4 * x + 3] != 0;
                }
            }
            // Without any alpha the mask says which pixels show.
            const qsizetype mask = pixels + row * h;
            if (!any_alpha && mask + mask_row * h <= offset + size) {
                for (int y = 0; y < h; ++y) {
                    const uchar* bits = reinterpret_cast<const uchar*>(data.constData() + mask + mask_row * (h - 1 - y));
                    auto* dst = reinterpret_cast<QRgb*>(img.scanLine(y));
                    for (int x = 0; x < w; ++x) {
                        const bool hidden = bits[x / 8] & (0x80 >> (x % 8));
                        dst[x] = hidden ? 0u : (dst[x] | 0xff000000u);
                    }
                }
            }
        }
        if (img.isNull()) return {};
        icon.addPixmap(QPixmap::fromImage(std::move(img)));
    }
    return icon;
}

QIcon load_icon_file(const QString& path) {
    // A Windows icon file is read directly (Qt's reader for .ico is an image
    // plugin, loaded only for entries of other kinds).
    QIcon icon = path.endsWith(QLatin1String(".ico")) ? read_ico_icon(path) : QIcon();
    if (icon.isNull()) icon = QIcon(path);
    return icon;
}

std::optional<QIcon> load_app_icon(QWidget* parent) {
    for (const QString& path : icon_search_paths()) {
        if (!QFileInfo(path).isFile()) continue;
        const QIcon icon = load_icon_file(path);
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
