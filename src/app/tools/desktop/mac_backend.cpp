#include "app/tools/desktop/mac_backend.h"

#include "app/platform/mac/mac_quartz_input.h"
#include "app/tools/desktop/carrier_backend_p.h"

namespace zephra::tools::desk_control {

std::unique_ptr<InputBackend> make_mac_backend() {
    return std::make_unique<CarrierBackend<platform::mac::QuartzInputCarrier>>("Quartz");
}

}  // namespace zephra::tools::desk_control
