#pragma once

/* Battery-backed state: boot mode and system flags. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalNvmBootModeNormal = 0,
    RuvoHalNvmBootModeUpdate = 1,
} RuvoHalNvmBootMode;

RuvoHalNvmBootMode ruvo_hal_nvm_get_boot_mode(void);
void ruvo_hal_nvm_set_boot_mode(RuvoHalNvmBootMode mode);

#ifdef __cplusplus
}
#endif
