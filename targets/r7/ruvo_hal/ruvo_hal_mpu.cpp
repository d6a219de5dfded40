/*
 * Programs MPU regions so that stray null-pointer writes and stack overruns raise a memory fault.
 * Both protect calls share one routine, which switches the MPU off, rewrites one region and
 * switches it on again, even if it was off before.
 */
#include "ruvo_hal_mpu.h"

#include <check.h>
#include <log.h>

#include <stm32u5xx.h>

#define TAG "MPU"

#define MPU_BLOCK             32U
#define NULL_REGION_SIZE      0x100000U
#define STACK_GUARD_SIZE      32U
#define STACK_GUARD_ALIGNMENT 64U
/* Access permissions (RBAR AP field) */
#define MPU_AP_RO_PRIVILEGED 2U /* read-only for privileged code, no access otherwise */
#define MPU_AP_RO_ANY        3U /* read-only for all */
/* Memory attribute 0: Device-nGnRnE. */
#define MPU_ATTR_DEVICE_nGnRnE 0x00U
#define MPU_ATTR_INDEX         0U

void ruvo_hal_mpu_enable(void) {
    // PRIVDEFENA keeps the default memory map for privileged code outside the regions; without it
    // such accesses would fault.
    WRITE_REG(MPU->CTRL, MPU_CTRL_PRIVDEFENA_Msk | MPU_CTRL_ENABLE_Msk);
    __DSB();
    __ISB();
}

void ruvo_hal_mpu_disable(void) {
    __DMB();
    WRITE_REG(MPU->CTRL, 0);
    __DSB();
    __ISB();
}

static void mpu_protect(
    RuvoHalMpuRegion region, uint32_t address, uint32_t size, uint32_t ap, bool execute_never
) {
    // The registers store addresses in 32-byte units and use the low bits for other fields. Size 0
    // would put the limit below the base.
    ruvo_check(address % MPU_BLOCK == 0);
    ruvo_check(size % MPU_BLOCK == 0 && size > 0);
    ruvo_hal_mpu_disable();
    WRITE_REG(MPU->RNR, region);
    MODIFY_REG(
        MPU->MAIR0, 0xFFU << (8 * MPU_ATTR_INDEX), MPU_ATTR_DEVICE_nGnRnE << (8 * MPU_ATTR_INDEX)
    );
    WRITE_REG(
        MPU->RBAR,
        (address & MPU_RBAR_BASE_Msk) | (ap << MPU_RBAR_AP_Pos) |
            (execute_never ? MPU_RBAR_XN_Msk : 0U)
    );
    /* The limit names the last 32-byte block of the region. */
    WRITE_REG(
        MPU->RLAR,
        ((address + size - MPU_BLOCK) & MPU_RLAR_LIMIT_Msk) |
            (MPU_ATTR_INDEX << MPU_RLAR_AttrIndx_Pos) | MPU_RLAR_EN_Msk
    );
    ruvo_hal_mpu_enable();
}

// Privileged reads still succeed; writes and instruction fetches fault.
void ruvo_hal_mpu_protect_no_access(RuvoHalMpuRegion region, uint32_t address, uint32_t size) {
    mpu_protect(region, address, size, MPU_AP_RO_PRIVILEGED, true);
}

void ruvo_hal_mpu_protect_read_only(RuvoHalMpuRegion region, uint32_t address, uint32_t size) {
    mpu_protect(region, address, size, MPU_AP_RO_ANY, false);
}

void ruvo_hal_mpu_init(void) {
    ruvo_hal_mpu_enable();
    /* Writes and fetches through null pointers, or small offsets from them, fault. */
    ruvo_hal_mpu_protect_no_access(RuvoHalMpuRegionNULL, 0, NULL_REGION_SIZE);
    RUVO_LOG_I(TAG, "Init OK");
}

void ruvo_hal_mpu_set_stack_protection(uint32_t* stack) {
    const uint32_t start = (uint32_t)(uintptr_t)stack;
    // Rounds up so the guard never covers memory below the stack: 0x20001010 gives 0x20001040,
    // guarding up to 0x2000105F.
    const uint32_t guard = (start + STACK_GUARD_ALIGNMENT - 1U) & ~(STACK_GUARD_ALIGNMENT - 1U);
    ruvo_hal_mpu_protect_read_only(RuvoHalMpuRegionStack, guard, STACK_GUARD_SIZE);
}
