#pragma once

// The application icon: found among the asset files beside the widget
// modules (or inside the macOS application bundle), with fallbacks to the
// icon a window already has.

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace zephra::ui {

// The entries of a Windows icon file: PNG ones and 32-bit bitmaps (their
// mask used when they carry no alpha); a null icon for a file it cannot read
// or with entries of other kinds.
QIcon read_ico_icon(const QString& path);
// One icon file: ".ico" through read_ico_icon, anything else (or an icon
// file read_ico_icon refuses) through Qt's readers; null when unreadable.
QIcon load_icon_file(const QString& path);

// Candidate icon files, best first.
QStringList icon_search_paths();
// The first candidate that loads, else the application's window icon, else
// the parent's; nullopt when none has one.
std::optional<QIcon> load_app_icon(QWidget* parent = nullptr);
// A size x size picture of the icon (falls back to its largest available
// size, scaled down smoothly); empty when the icon has none.
QPixmap icon_pixmap(const QIcon& icon, int size = 22);
// The icon for the macOS menu-bar status item: 22 pt at the screen's pixel
// ratio.
QIcon mac_menu_bar_icon(const QIcon& source);

// The running executable's path (what tests set below, else the real one).
QString ui_executable_path();
// The folder that holds the asset files ("icon.png", "icons", "assets/...").
QString ui_asset_dir();
// Tests only: use `dir` as the asset folder and `exe` as the executable's
// path (empty strings restore the real ones).
void set_ui_asset_paths_for_tests(const QString& dir, const QString& exe);

}  // namespace zephra::ui
