#include "ui/style/host_os.h"

#include <QString>
#include <QSysInfo>

namespace zephra::ui {

namespace {
std::optional<HostOs>& forced() {
    static std::optional<HostOs> os;
    return os;
}
}  // namespace

HostOs host_os() {
    if (forced()) return *forced();
    static const HostOs real = [] {
        const QString kernel = QSysInfo::kernelType();
        if (kernel == QLatin1String("darwin")) return HostOs::Mac;
        if (kernel == QLatin1String("winnt")) return HostOs::Windows;
        return HostOs::Other;
    }();
    return real;
}

void set_host_os_for_tests(std::optional<HostOs> os) { forced() = os; }

}  // namespace zephra::ui
