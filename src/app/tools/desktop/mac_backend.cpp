#include "app/tools/desktop/mac_backend.h"

#include "app/platform/mac/mac_quartz_input.h"
#include "app/tools/desktop/carrier_backend_p.h"
#include "app/tools/desktop/desk_control_p.h"

namespace zephra::tools::desk_control {

std::unique_ptr<InputBackend> make_mac_backend() {
    return std::make_unique<CarrierBackend<platform::mac::QuartzInputCarrier>>("Quartz");
}

namespace {

[[maybe_unused]] const bool kEntryFilled = (detail::mac_backend.install(&make_mac_backend), true);

}  // namespace

}  // namespace zephra::tools::desk_control
