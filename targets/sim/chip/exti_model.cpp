/* EXTI lines 0 to 15. An edge of the selected port's pin sets the line's rising or falling
 * pending flag when that trigger is on, whether or not the line's interrupt is unmasked, as on
 * the chip; the line's interrupt is asserted while a pending flag and the mask bit are both set.
 * So an edge that arrives while the line is masked fires once the line is unmasked, unless the
 * firmware clears the pending flags first (disabling a pin callback does). */

#include "sim_chip.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

EXTI_TypeDef sim_exti;

namespace {

class ExtiModel : public SimModel {
  public:
    ExtiModel() {
        sim_bind_registers(&sim_exti, this);
        sim_bus_register(&sim_exti, sizeof(sim_exti));
    }

    static uint32_t source(uint32_t line) {
        return (sim_exti.EXTICR[line / 4].raw() >> (8 * (line % 4))) & 0xFFu;
    }

    void update_lines() {
        const uint32_t asserted = (sim_exti.RPR1.raw() | sim_exti.FPR1.raw()) & sim_exti.IMR1.raw();
        for (uint32_t line = 0; line < 16; line++) {
            const bool level = (asserted >> line) & 1u;
            if (level != last[line]) {
                last[line] = level;
                sim_nvic_set_line(EXTI0_IRQn + (int32_t)line, level);
            }
        }
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (&reg == &sim_exti.RPR1 || &reg == &sim_exti.FPR1) {
            reg.set_raw(old & ~value); /* write one to clear */
            update_lines();
            return reg.raw();
        }
        if (&reg == &sim_exti.SWIER1) {
            sim_exti.RPR1.set_raw(sim_exti.RPR1.raw() | (value & 0xFFFFu));
            update_lines();
            return 0;
        }
        reg.set_raw(value);
        update_lines();
        return value;
    }

    void edge(uint32_t port, uint32_t pin, bool rising) {
        if (source(pin) != port)
            return;
        const uint32_t bit = 1u << pin;
        if (rising && (sim_exti.RTSR1.raw() & bit))
            sim_exti.RPR1.set_raw(sim_exti.RPR1.raw() | bit);
        if (!rising && (sim_exti.FTSR1.raw() & bit))
            sim_exti.FPR1.set_raw(sim_exti.FPR1.raw() | bit);
        update_lines();
    }

    bool last[16] = {};
};

ExtiModel& exti = *new ExtiModel;

} // namespace

void sim_exti_input_edge(uint32_t port, uint32_t pin, bool rising) {
    if (pin >= 16)
        return;
    std::lock_guard<std::recursive_mutex> guard(exti.lock());
    exti.edge(port, pin, rising);
}
