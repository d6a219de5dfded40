/* The random-number generator: words from the host's random source, or from a seeded generator
 * for repeatable runs. It needs its bus clock and its kernel clock (HSI48 ready); without the
 * kernel clock it reports a clock error. Injected clock errors stay current for a number of
 * status reads; an injected seed error stays current until its flag is cleared and the twelve
 * words of the pipeline are read. A wait for data that cannot come is reported after the ready
 * bound instead of hanging. */

#include "sim_buses.h"
#include "sim_buses_i.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

#include <random>

RNG_TypeDef sim_rng;

namespace {

const uint32_t kGateMask = 1u << 18; /* AHB2ENR1 / AHB2RSTR1 */
const uint32_t kSeedErrorDiscard = 12;

class RngModel : public SimModel {
  public:
    RngModel() {
        sim_bind_registers(&sim_rng, this);
        sim_bus_register(&sim_rng, sizeof(sim_rng));
    }

    bool clocked() const {
        return sim_gate_on(sim_rcc.AHB2ENR1, sim_rcc.AHB2RSTR1, kGateMask);
    }

    bool kernel_clock() const {
        return sim_rcc.CR.load() & RCC_CR_HSI48RDY;
    }

    uint32_t word() {
        if (seeded)
            return (uint32_t)generator();
        return host();
    }

    uint32_t status() {
        const bool enabled = sim_rng.CR.raw() & RNG_CR_RNGEN;
        uint32_t sr = sim_rng.SR.raw() & (RNG_SR_CEIS | RNG_SR_SEIS);
        const bool clock_error = clock_error_reads > 0 || !kernel_clock();
        if (clock_error) {
            sr |= RNG_SR_CECS | RNG_SR_CEIS;
            if (clock_error_reads > 0)
                clock_error_reads--;
        }
        if (seed_error)
            sr |= RNG_SR_SECS;
        if (enabled && !clock_error && !seed_error)
            sr |= RNG_SR_DRDY;
        sim_rng.SR.set_raw(sr & (RNG_SR_CEIS | RNG_SR_SEIS));
        if (sr & RNG_SR_DRDY)
            wait_since = 0;
        else if (enabled)
            sim_ready_wait_check("RNG data", &wait_since);
        return sr;
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (!clocked())
            return 0;
        if (&reg == &sim_rng.SR)
            return status();
        if (&reg == &sim_rng.DR) {
            if (!(sim_rng.CR.raw() & RNG_CR_RNGEN))
                return 0;
            if (seed_error) {
                /* Recovery: once the flag is cleared, the pipeline is flushed by reading. */
                if (!(sim_rng.SR.raw() & RNG_SR_SEIS) &&
                    ++discarded_in_recovery >= kSeedErrorDiscard)
                    seed_error = false;
                discarded++;
                return 0;
            }
            return word();
        }
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (!clocked())
            return old;
        if (&reg == &sim_rng.SR) {
            /* Error flags clear by writing 0; the other bits are read-only. */
            return old & value & (RNG_SR_CEIS | RNG_SR_SEIS);
        }
        if (&reg == &sim_rng.DR)
            return old;
        return value;
    }

    std::random_device host;
    std::mt19937 generator;
    bool seeded = false;
    bool seed_error = false;
    uint32_t clock_error_reads = 0;
    uint32_t discarded_in_recovery = 0;
    uint32_t discarded = 0;
    uint64_t wait_since = 0;
};

RngModel& model = *new RngModel;

} // namespace

void sim_rng_set_seed(uint32_t seed) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.generator.seed(seed);
    model.seeded = true;
}

void sim_rng_use_host_source(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.seeded = false;
}

void sim_rng_inject_clock_error(uint32_t sr_reads) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.clock_error_reads = sr_reads;
}

void sim_rng_inject_seed_error(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.seed_error = true;
    model.discarded_in_recovery = 0;
    sim_rng.SR.set_raw(sim_rng.SR.raw() | RNG_SR_SEIS);
}

uint32_t sim_rng_discarded_words(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.discarded;
}
