/*
 * Keeps the boot mode and flags in a record used in place in backup SRAM. ruvo_hal_nvm_init_early
 * must run first: it opens write access and replaces an invalid record, which the getters and
 * setters do not check for.
 */
#include "ruvo_hal_nvm.h"

#include "ruvo_hal_bus.h"
#include "ruvo_hal_cortex.h"

#include <check.h>
#include <log.h>

#include <stm32u5xx.h>

#define TAG "RuvoHalNvm"

static_assert(sizeof(NvmData) == 24, "the record's layout is fixed");

/* The record at the start of backup SRAM (__bkp_start__). */
static volatile NvmData* nvm_data(void) {
    return (volatile NvmData*)(uintptr_t)BKPSRAM_BASE;
}

static bool nvm_is_valid(void) {
    volatile NvmData* data = nvm_data();
    return data->header.magic == NVM_MAGIC && data->header.version == NVM_VERSION;
}

// The header is written last, so a reset cut short leaves an invalid record that the next early
// init rebuilds.
void ruvo_hal_nvm_reset(void) {
    volatile uint8_t* bytes = (volatile uint8_t*)nvm_data();
    for (size_t i = 0; i < sizeof(NvmData); i++)
        bytes[i] = 0;
    nvm_data()->header.magic = NVM_MAGIC;
    nvm_data()->header.version = NVM_VERSION;
}

void ruvo_hal_nvm_init_early(void) {
    // The PWR registers need their clock before DBP can be set; the loop then waits until the bit
    // reads back.
    ruvo_hal_bus_enable(RuvoHalBusPWR);
    SET_BIT(PWR->DBPR, PWR_DBPR_DBP);
    while (!READ_BIT(PWR->DBPR, PWR_DBPR_DBP)) {
    }
    if (!nvm_is_valid())
        ruvo_hal_nvm_reset();
    if (ruvo_hal_nvm_is_flag_set(RuvoHalNvmFlagDebug)) {
        ruvo_hal_debug_enable();
        ruvo_log_set_level(RuvoLogLevelDebug);
    } else {
        ruvo_hal_debug_disable();
        ruvo_log_set_level(RuvoLogLevelDefault);
    }
}

void ruvo_hal_nvm_init(void) {
    RUVO_LOG_I(TAG, "Init OK");
}

bool ruvo_hal_nvm_is_flag_set(RuvoHalNvmFlag flag) {
    // Shifting a 32-bit value by 32 or more is undefined.
    if ((unsigned)flag >= 32)
        return false;
    return (nvm_data()->flags >> flag) & 1U;
}

void ruvo_hal_nvm_set_flag(RuvoHalNvmFlag flag) {
    ruvo_check((unsigned)flag < 32);
    nvm_data()->flags = nvm_data()->flags | (1UL << flag);
    // Catches a write that did not take effect, as when backup-domain access is closed.
    ruvo_check(ruvo_hal_nvm_is_flag_set(flag));
}

void ruvo_hal_nvm_reset_flag(RuvoHalNvmFlag flag) {
    ruvo_check((unsigned)flag < 32);
    nvm_data()->flags = nvm_data()->flags & ~(1UL << flag);
    ruvo_check(!ruvo_hal_nvm_is_flag_set(flag));
}

RuvoHalNvmBootMode ruvo_hal_nvm_get_boot_mode(void) {
    return (RuvoHalNvmBootMode)nvm_data()->boot_mode;
}

void ruvo_hal_nvm_set_boot_mode(RuvoHalNvmBootMode mode) {
    nvm_data()->boot_mode = (uint8_t)mode;
}
