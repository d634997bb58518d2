#include "ui/ui_services.h"

#include "ui/overlays/capture_exclude.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace zephra::ui {

QString ui_asset_path(const QString& relative) {
    // Installed next to the program first, then the source tree's copy (a
    // working copy runs from its build folder).
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/ui/") + relative;
    if (QFileInfo::exists(beside)) return beside;
    return QStringLiteral(ZEPHRA_UI_ASSET_DIR "/") + relative;
}

std::function<void()>& capture_exclusion_reapplier() {
    static std::function<void()> f = [] { capture_exclude::reapply_all(); };
    return f;
}

ManualUpdateCheck& manual_update_check() {
    static ManualUpdateCheck f = [](QWidget*, std::function<void()> done) {
        if (done) done();
    };
    return f;
}

std::function<void(QWidget*)>& startup_update_check() {
    static std::function<void(QWidget*)> f = [](QWidget*) {};
    return f;
}

std::function<void(int)>& process_exit() {
    static std::function<void(int)> f = [](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
    };
    return f;
}

}  // namespace zephra::ui
