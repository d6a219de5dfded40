/* The cycle counter: counts processor clock cycles of the fine clock, so busy-waits complete in
 * every time mode. It runs only while trace is on (DEMCR TRCENA) and the counter is enabled;
 * a write sets it (tests inject values near the wrap that way). */

#include "sim_chip.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

DWT_Type sim_dwt;
CoreDebug_Type sim_core_debug;

namespace {

class DwtModel : public SimModel {
  public:
    DwtModel() {
        sim_bind_registers(&sim_dwt, this);
        sim_bind_registers(&sim_core_debug, this);
        /* The counter starts stopped; its time base is set when it starts or is written. */
        hz = sim_rcc_core_clock_hz();
    }

    bool running() const {
        return (sim_core_debug.DEMCR.raw() & CoreDebug_DEMCR_TRCENA_Msk) &&
               (sim_dwt.CTRL.raw() & DWT_CTRL_CYCCNTENA_Msk);
    }

    uint64_t cycles_since_base(uint64_t now) const {
        return (uint64_t)((unsigned __int128)(now - base_ns) * hz / 1000000000u);
    }

    /* Folds the time so far into the base, e.g. before the rate or the run state changes. */
    void rebase() {
        const uint64_t now = sim_now_ns();
        if (running())
            base_count += cycles_since_base(now);
        base_ns = now;
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (&reg == &sim_dwt.CYCCNT) {
            if (!running())
                return (uint32_t)base_count;
            return (uint32_t)(base_count + cycles_since_base(sim_now_ns()));
        }
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        (void)old;
        if (&reg == &sim_dwt.CYCCNT) {
            base_ns = sim_now_ns();
            base_count = value;
            return value;
        }
        if (&reg == &sim_dwt.CTRL || &reg == &sim_core_debug.DEMCR) {
            rebase();
            reg.set_raw(value);
            return value;
        }
        return value;
    }

    uint32_t hz;
    uint64_t base_ns = 0;
    uint64_t base_count = 0;
};

DwtModel& dwt_model = *new DwtModel;

/* Free-running count of processor cycles, whatever the counter's state (SysTick uses it). */
std::mutex& total_mutex = *new std::mutex;
uint64_t total_base_ns = 0;
uint64_t total_base_cycles = 0;
uint32_t total_hz = 4000000;

} // namespace

void sim_dwt_clock_changed(uint32_t hz) {
    {
        std::lock_guard<std::recursive_mutex> guard(dwt_model.lock());
        dwt_model.rebase();
        dwt_model.hz = hz;
    }
    std::lock_guard<std::mutex> guard(total_mutex);
    const uint64_t now = sim_now_ns();
    total_base_cycles +=
        (uint64_t)((unsigned __int128)(now - total_base_ns) * total_hz / 1000000000u);
    total_base_ns = now;
    total_hz = hz;
}

uint64_t sim_cycles_now(void) {
    std::lock_guard<std::mutex> guard(total_mutex);
    const uint64_t now = sim_now_ns();
    return total_base_cycles +
           (uint64_t)((unsigned __int128)(now - total_base_ns) * total_hz / 1000000000u);
}
