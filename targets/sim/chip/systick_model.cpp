/* SysTick: the down-counter reads from the processor's cycle count; its exception follows the
 * kernel stand-in's tick (which keeps the kernel's time), once the firmware turns its interrupt
 * on. */

#include "sim_chip.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

#include "freertos_host.h"

SysTick_Type sim_systick;

namespace {

class SysTickModel : public SimModel {
  public:
    SysTickModel() {
        sim_bind_registers(&sim_systick, this);
        /* 10 ms calibration at the reset clock, as the chip reports it. */
        sim_systick.CALIB.set_raw(39999);
    }

    uint64_t elapsed() const {
        const uint64_t cycles = sim_cycles_now() - start_cycles;
        return (sim_systick.CTRL.raw() & SysTick_CTRL_CLKSOURCE_Msk) ? cycles : cycles / 8;
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        const bool enabled = sim_systick.CTRL.raw() & SysTick_CTRL_ENABLE_Msk;
        const uint64_t period = (uint64_t)(sim_systick.LOAD.raw() & SysTick_LOAD_RELOAD_Msk) + 1;
        if (&reg == &sim_systick.VAL) {
            if (!enabled || period <= 1)
                return stored;
            const uint64_t e = elapsed();
            if (e < start_value + 1)
                return (uint32_t)(start_value - e);
            return (uint32_t)(period - 1 - (e - start_value - 1) % period);
        }
        if (&reg == &sim_systick.CTRL) {
            uint32_t value = stored;
            if (enabled && period > 1) {
                const uint64_t e = elapsed();
                const uint64_t wraps = e < start_value + 1 ? 0 : 1 + (e - start_value - 1) / period;
                if (wraps != wraps_seen) {
                    value |= SysTick_CTRL_COUNTFLAG_Msk;
                    wraps_seen = wraps;
                }
            }
            return value;
        }
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (&reg == &sim_systick.VAL) {
            /* Any write clears the counter. */
            restart(0);
            return 0;
        }
        if (&reg == &sim_systick.CTRL) {
            value &= ~SysTick_CTRL_COUNTFLAG_Msk;
            if ((value & SysTick_CTRL_ENABLE_Msk) && !(old & SysTick_CTRL_ENABLE_Msk))
                restart(sim_systick.VAL.raw());
            return value;
        }
        return value;
    }

    void restart(uint32_t value) {
        start_cycles = sim_cycles_now();
        start_value = value;
        wraps_seen = 0;
    }

    uint64_t start_cycles = 0;
    uint64_t start_value = 0;
    mutable uint64_t wraps_seen = 0;
};

SysTickModel& systick_model = *new SysTickModel;

} // namespace

void sim_systick_kernel_tick(void) {
    uint32_t ctrl;
    {
        std::lock_guard<std::recursive_mutex> guard(systick_model.lock());
        ctrl = sim_systick.CTRL.raw();
    }
    if ((ctrl & SysTick_CTRL_ENABLE_Msk) && (ctrl & SysTick_CTRL_TICKINT_Msk))
        sim_nvic_pend_exception(15);
}

/* The kernel stand-in advances its tick by itself; the handler's call only marks the tick seen. */
extern "C" void xPortSysTickHandler(void) {}
