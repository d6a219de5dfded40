/* Power control, flash interface, instruction cache, debug control and system configuration:
 * stored registers, with the ready flags the bring-up waits on. */

#include "sim_chip.h"
#include "sim_buses_i.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

// These stay above the models: objects in one source file are initialised in order of definition,
// and the model constructors below store reset values in these blocks.
PWR_TypeDef sim_pwr;
FLASH_TypeDef sim_flash;
ICACHE_TypeDef sim_icache;
DBGMCU_TypeDef sim_dbgmcu;
SYSCFG_TypeDef sim_syscfg;

namespace {

// Only VOSR has behaviour; the other power registers simply keep what is written.
class PwrModel : public SimModel {
  public:
    PwrModel() {
        sim_bind_registers(&sim_pwr, this);
        sim_bus_register(&sim_pwr, sizeof(sim_pwr));
        /* Reset: range 4, ready. */
        sim_pwr.VOSR.set_raw(PWR_VOSR_VOSRDY);
    }
    // A read of VOSR without the ready flag counts as one turn of a waiting loop and is handed to
    // the wait check. A read that finds it ready zeroes the mark, so the next wait is measured
    // afresh.
    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (&reg == &sim_pwr.VOSR) {
            if (!(stored & PWR_VOSR_VOSRDY))
                sim_ready_wait_check("voltage scaling", &wait_vos);
            else
                wait_vos = 0;
        }
        return stored;
    }
    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (&reg == &sim_pwr.VOSR) {
            const uint32_t ready_bits = PWR_VOSR_VOSRDY | PWR_VOSR_BOOSTRDY;
            // The ready flags belong to the model, so whatever the firmware wrote there is dropped
            // first. Writing just BOOSTEN therefore stores BOOSTEN with both ready flags; if
            // voltage scaling is set to fail, VOSRDY stays clear and the wait in on_read runs on.
            value &= ~ready_bits;
            if (!sim_rcc_part_fails(SimRccPartVoltageScaling))
                value |= PWR_VOSR_VOSRDY;
            if (value & PWR_VOSR_BOOSTEN)
                value |= PWR_VOSR_BOOSTRDY;
            (void)old;
        }
        return value;
    }
    uint64_t wait_vos = 0;
};

// Handles ACR itself and passes the other registers to the flash controller functions, which keep
// the key, lock and error rules.
class FlashModel : public SimModel {
  public:
    FlashModel() {
        sim_bind_registers(&sim_flash, this);
        sim_bus_register(&sim_flash, sizeof(sim_flash));
    }
    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (&reg == &sim_flash.ACR && sim_rcc_part_fails(SimRccPartFlashLatency)) {
            /* The latency never takes: the wait for it ends in the report. */
            sim_ready_wait_check("flash latency", &wait_latency);
            // The field reads as 0 whatever was stored, so a loop waiting for a non-zero latency
            // sees no match.
            return stored & ~FLASH_ACR_LATENCY;
        }
        return &reg == &sim_flash.ACR ? stored : sim_flash_ctl_read(reg, stored);
    }
    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        return &reg == &sim_flash.ACR ? value : sim_flash_ctl_write(reg, old, value);
    }
    uint64_t wait_latency = 0;
};

class IcacheModel : public SimModel {
  public:
    IcacheModel() {
        sim_bind_registers(&sim_icache, this);
    }
    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        // The start bit is not stored, so CR reads back with the request finished, and the end
        // flag is already up for a caller that polls SR.
        if (&reg == &sim_icache.CR && (value & ICACHE_CR_CACHEINV)) {
            /* Invalidation completes at once. */
            sim_icache.SR.set_raw(sim_icache.SR.raw() | ICACHE_SR_BSYENDF);
            return value & ~ICACHE_CR_CACHEINV;
        }
        // Ones written here clear the same positions in SR; FCR itself keeps nothing and reads 0.
        if (&reg == &sim_icache.FCR) {
            sim_icache.SR.set_raw(sim_icache.SR.raw() & ~value);
            return 0;
        }
        // Firmware cannot change the status by writing it; the set_raw calls above do.
        if (&reg == &sim_icache.SR)
            return old;
        return value;
    }
};

// Never deleted, so the registers still have a live model while static objects are destroyed at
// exit.
SimModel& pwr_model = *new PwrModel;
SimModel& flash_model = *new FlashModel;
SimModel& icache_model = *new IcacheModel;

class StoredModel : public SimModel {};

// One model without behaviour of its own serves both blocks, as it has no state to tell them
// apart.
struct Stored {
    Stored() {
        SimModel* model = new StoredModel;
        sim_bind_registers(&sim_dbgmcu, model);
        sim_bind_registers(&sim_syscfg, model);
        sim_bus_register(&sim_syscfg, sizeof(sim_syscfg));
        /* All FPU exception interrupts enabled after reset. */
        sim_syscfg.FPUIMR.set_raw(SYSCFG_FPUIMR_FPU_IE);
    }
} stored;

} // namespace
