#pragma once

#include <QLoggingCategory>

namespace zephra::update::detail {
// The updater's logging category, "zephra.updater".
Q_DECLARE_LOGGING_CATEGORY(updater_log)
}  // namespace zephra::update::detail
