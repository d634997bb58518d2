#pragma once

// The customer-service QR-code poster, opened from the account menu and from
// the usage-limit dialog.

#include <QDialog>

#include <stdexcept>

class QLabel;

namespace zephra::ui {

inline constexpr double SUPPORT_POSTER_SCALE = 0.62;
inline constexpr int SUPPORT_POSTER_MARGIN = 12;

class CustomerSupportDialog final : public QDialog {
    Q_OBJECT
public:
    // Throws std::runtime_error "Customer support QR image missing: <path>"
    // when the poster cannot be read.
    explicit CustomerSupportDialog(QWidget* parent = nullptr);
    QLabel* image_label = nullptr;
};

// Builds the dialog and runs it modally; a missing poster goes to the console.
void show_customer_support_dialog(QWidget* parent = nullptr);

}  // namespace zephra::ui
