#include "ruvo_hal_nvm.h"

/* Until the battery-backed record exists the device always boots normally. */

RuvoHalNvmBootMode ruvo_hal_nvm_get_boot_mode(void) {
    return RuvoHalNvmBootModeNormal;
}

void ruvo_hal_nvm_set_boot_mode(RuvoHalNvmBootMode mode) {
    (void)mode;
}
