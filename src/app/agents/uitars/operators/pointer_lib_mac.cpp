// The GUI-agent operator's input layer on macOS (Quartz: events at the HID tap, window-list grabs).

#include "app/agents/uitars/operators/pointer_lib.h"
#include "app/agents/uitars/operators/pointer_lib_carrier.h"
#include "app/platform/mac/mac_quartz_input.h"

namespace zephra::agents::uitars {

std::shared_ptr<PointerLib> make_mac_pointer_lib() {
    return std::make_shared<CarrierPointerLib<platform::mac::QuartzInputCarrier>>("Quartz");
}

namespace {

[[maybe_unused]] const bool kEntryFilled = (mac_pointer_lib.install(&make_mac_pointer_lib), true);

}  // namespace

}  // namespace zephra::agents::uitars
