#include "app/tools/desktop/win_backend.h"

#include "app/platform/win/win_send_input.h"
#include "app/tools/desktop/carrier_backend_p.h"
#include "app/tools/desktop/desk_control_p.h"

namespace zephra::tools::desk_control {

std::unique_ptr<InputBackend> make_win_backend() {
    auto backend = std::make_unique<CarrierBackend<platform::win::SendInputCarrier>>("user32");
    platform::win::request_dpi_awareness();
    return backend;
}

namespace {

[[maybe_unused]] const bool kEntryFilled = (detail::win_backend.install(&make_win_backend), true);

}  // namespace

}  // namespace zephra::tools::desk_control
