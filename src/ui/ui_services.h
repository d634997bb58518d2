#pragma once

// Small seams between the window, its dialogs and the parts that other
// modules provide (capture exclusion of overlays, the manual update check).
// Each is a replaceable function so the window can be tested alone.

#include <QString>

#include <functional>

class QWidget;

namespace zephra::ui {

// Absolute path of an interface asset ("icons/x.svg", "icon.png",
// "assets/customer_support_qr.png").
QString ui_asset_path(const QString& relative);

// Re-applies the capture visibility of every floating window after the
// streamer-mode setting changed.
std::function<void()>& capture_exclusion_reapplier();

// The check-for-updates command: (parent, on_finished).
using ManualUpdateCheck = std::function<void(QWidget*, std::function<void()>)>;
ManualUpdateCheck& manual_update_check();

// Starts the background update check at launch; its decision reaches the
// window on the GUI thread.
std::function<void(QWidget*)>& startup_update_check();

// Ends the process at once with `code`, without joining threads. Tests
// replace it.
std::function<void(int)>& process_exit();

}  // namespace zephra::ui
