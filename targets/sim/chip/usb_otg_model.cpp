/* The USB high-speed controller's global configuration as far as the bring-up sets it: stored
 * registers (the device stack's model builds on them). */

#include "stm32u5xx.h"

USB_OTG_GlobalTypeDef sim_usb_otg_hs;

namespace {

class UsbOtgModel : public SimModel {
  public:
    UsbOtgModel() {
        sim_bind_registers(&sim_usb_otg_hs, this);
        sim_bus_register(&sim_usb_otg_hs, sizeof(sim_usb_otg_hs));
        /* Reset: VBUS sensing on. */
        sim_usb_otg_hs.GCCFG.set_raw(USB_OTG_GCCFG_VBDEN);
    }
};

UsbOtgModel& model = *new UsbOtgModel;

} // namespace
