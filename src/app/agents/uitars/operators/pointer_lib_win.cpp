// The GUI-agent operator's input layer on Windows (user32: SetCursorPos, SendInput, BitBlt).

#include "app/agents/uitars/operators/pointer_lib.h"
#include "app/agents/uitars/operators/pointer_lib_carrier.h"
#include "app/platform/win/win_send_input.h"

namespace zephra::agents::uitars {

std::shared_ptr<PointerLib> make_win_pointer_lib() {
    return std::make_shared<CarrierPointerLib<platform::win::SendInputCarrier>>("user32");
}

namespace {

[[maybe_unused]] const bool kEntryFilled = (win_pointer_lib.install(&make_win_pointer_lib), true);

}  // namespace

}  // namespace zephra::agents::uitars
