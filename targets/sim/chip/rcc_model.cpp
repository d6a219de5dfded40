/* Reset and clock control: gates and resets are stored; each oscillator and PLL follows its "on"
 * bit with its ready bit, the system-clock switch status follows the switch. A part made to fail
 * never gets ready, and a wait on it ends in a crash report after a bounded time. */

#include "sim_chip.h"
#include "sim_buses_i.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

#include <check.h>

#include <atomic>
#include <stdio.h>

#include "freertos_host.h"

// Firmware accesses reach the model through on_read and on_write, which get the stored word and
// decide what is seen or kept. A write to CR or CFGR1 stores the word, then update_switch moves
// the switch status if it can, then update_clock derives the core frequency and announces a
// change. Reads leave the registers as they are and only time how long a ready bit has been
// missing. The fault mask, the wait bound and the frequency are atomics that the free functions
// use directly, while the injectors that alter registers take the model's lock.
RCC_TypeDef sim_rcc;

namespace {

// One bit per SimRccPart. Bits are only ever set here, so a failed part stays failed for the rest
// of the process.
std::atomic<uint32_t> fail_mask{0};
std::atomic<uint32_t> ready_bound_ms{2000};
// Must agree with the reset state set in the constructor, which does not call update_clock: MSIS
// range 4 gives 4 MHz.
std::atomic<uint32_t> core_hz{4000000};

bool failing(SimRccPart part) {
    return (fail_mask.load() & (1u << part)) != 0;
}

// Indexed by the four-bit MSISRANGE field, so each possible value has an entry.
const uint32_t msi_range_hz[16] = {
    48000000,
    24000000,
    16000000,
    12000000,
    4000000,
    2000000,
    1330000,
    1000000,
    3072000,
    1536000,
    1024000,
    768000,
    400000,
    200000,
    133000,
    100000};

class RccModel : public SimModel {
  public:
    RccModel() {
        sim_bind_registers(&sim_rcc, this);
        sim_bus_register(&sim_rcc, sizeof(sim_rcc));
        /* Reset state: MSIS and MSIK at 4 MHz, system clock from MSIS. */
        sim_rcc.CR.set_raw(RCC_CR_MSISON | RCC_CR_MSISRDY | RCC_CR_MSIKON | RCC_CR_MSIKRDY);
        sim_rcc.ICSCR1.set_raw((4u << RCC_ICSCR1_MSISRANGE_Pos) | (4u << RCC_ICSCR1_MSIKRANGE_Pos));
        sim_rcc.ICSCR3.set_raw(16u << RCC_ICSCR3_HSITRIM_Pos);
        sim_rcc.PLL1DIVR.set_raw(0x01010280u);
        sim_rcc.AHB1ENR.set_raw((1u << 8) | (1u << 31)); /* flash and SRAM1 clocked */
        sim_rcc.AHB2ENR1.set_raw((1u << 30) | (1u << 31));
        sim_rcc.AHB3ENR.set_raw(1u << 31);
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (&reg == &sim_rcc.CR) {
            check_wait(stored, RCC_CR_HSEON, RCC_CR_HSERDY, "HSE", &wait_hse);
            check_wait(stored, RCC_CR_HSION, RCC_CR_HSIRDY, "HSI16", &wait_hsi);
            check_wait(stored, RCC_CR_MSIKON, RCC_CR_MSIKRDY, "MSIK", &wait_msik);
            check_wait(stored, RCC_CR_PLL1ON, RCC_CR_PLL1RDY, "PLL1", &wait_pll1);
        } else if (&reg == &sim_rcc.BDCR) {
            check_wait(stored, RCC_BDCR_LSEON, RCC_BDCR_LSERDY, "LSE", &wait_lse);
        } else if (&reg == &sim_rcc.CFGR1) {
            const uint32_t sw = (stored & RCC_CFGR1_SW) >> RCC_CFGR1_SW_Pos;
            const uint32_t sws = (stored & RCC_CFGR1_SWS) >> RCC_CFGR1_SWS_Pos;
            // The two fields differ while the chosen source is not ready or the switch is made to
            // fail.
            if (sw != sws)
                sim_ready_wait_check("system clock switch", &wait_switch);
            else
                wait_switch = 0;
        }
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (&reg == &sim_rcc.CR) {
            value = follow(value, RCC_CR_MSISON, RCC_CR_MSISRDY, false);
            value = follow(value, RCC_CR_MSIKON, RCC_CR_MSIKRDY, failing(SimRccPartMsik));
            value = follow(value, RCC_CR_HSION, RCC_CR_HSIRDY, failing(SimRccPartHsi));
            value = follow(value, RCC_CR_HSI48ON, RCC_CR_HSI48RDY, false);
            value = follow(value, RCC_CR_HSEON, RCC_CR_HSERDY, failing(SimRccPartHse));
            value = follow(value, RCC_CR_PLL1ON, RCC_CR_PLL1RDY, failing(SimRccPartPll1));
            value = follow(value, RCC_CR_PLL2ON, RCC_CR_PLL2RDY, false);
            value = follow(value, RCC_CR_PLL3ON, RCC_CR_PLL3RDY, false);
            // Stored before update_switch, which reads CR back; otherwise it would judge the
            // source by the old ready bits. A switch requested earlier completes here once its
            // source becomes ready.
            sim_rcc.CR.set_raw(value);
            update_switch();
            return sim_rcc.CR.raw();
        }
        if (&reg == &sim_rcc.BDCR) {
            value = follow(value, RCC_BDCR_LSEON, RCC_BDCR_LSERDY, failing(SimRccPartLse));
            value = follow(value, RCC_BDCR_LSION, RCC_BDCR_LSIRDY, false);
            // Needs the LSERDY bit just computed by follow, so it comes after it.
            const bool sys_ready = (value & RCC_BDCR_LSESYSEN) && (value & RCC_BDCR_LSERDY);
            value = sys_ready ? (value | RCC_BDCR_LSESYSRDY) : (value & ~RCC_BDCR_LSESYSRDY);
            /* The failure-detected flag is the hardware's; software cannot set it. */
            value = (value & ~RCC_BDCR_LSECSSD) | (old & RCC_BDCR_LSECSSD);
            return value;
        }
        if (&reg == &sim_rcc.CFGR1) {
            // The switch status belongs to the hardware, so the written bits are replaced by the
            // old ones.
            value = (value & ~RCC_CFGR1_SWS) | (old & RCC_CFGR1_SWS);
            sim_rcc.CFGR1.set_raw(value);
            update_switch();
            // Read back because update_switch may have moved SWS; returning value would undo that.
            return sim_rcc.CFGR1.raw();
        }
        if (&reg == &sim_rcc.CFGR2 || &reg == &sim_rcc.PLL1CFGR || &reg == &sim_rcc.PLL1DIVR) {
            // update_clock works from the registers, so the new divider must be in place first.
            reg.set_raw(value);
            update_clock();
            return value;
        }
        if (&reg == &sim_rcc.CIFR)
            return old; /* read-only flags */
        // A 1 clears the flag at the same position in CIFR: writing 0x400 clears bit 10 alone.
        // CICR itself keeps nothing.
        if (&reg == &sim_rcc.CICR) {
            sim_rcc.CIFR.set_raw(sim_rcc.CIFR.raw() & ~value);
            return 0;
        }
        return value;
    }

    // Peripheral models take their own locks during this call, so a caller holding one must
    // release it before writing here, as sim_rtc_state_load does.
    void after_write() override {
        sim_bus_gates_changed();
    }

    /* The switch takes a source only once it is ready. */
    void update_switch() {
        const uint32_t cr = sim_rcc.CR.raw();
        const uint32_t cfgr = sim_rcc.CFGR1.raw();
        const uint32_t sw = (cfgr & RCC_CFGR1_SW) >> RCC_CFGR1_SW_Pos;
        bool ready = false;
        switch (sw) {
        case RCC_SYSCLKSOURCE_MSI:
            ready = cr & RCC_CR_MSISRDY;
            break;
        case RCC_SYSCLKSOURCE_HSI:
            ready = cr & RCC_CR_HSIRDY;
            break;
        case RCC_SYSCLKSOURCE_HSE:
            ready = cr & RCC_CR_HSERDY;
            break;
        default:
            ready = cr & RCC_CR_PLL1RDY;
            break;
        }
        // When the source is not ready, SWS keeps the previous one and the core goes on running
        // from it.
        if (ready && !failing(SimRccPartClockSwitch))
            sim_rcc.CFGR1.set_raw((cfgr & ~RCC_CFGR1_SWS) | (sw << RCC_CFGR1_SWS_Pos));
        update_clock();
    }

    // Uses SWS, the source in effect, not SW, the one requested.
    void update_clock() {
        const uint32_t sws = (sim_rcc.CFGR1.raw() & RCC_CFGR1_SWS) >> RCC_CFGR1_SWS_Pos;
        uint64_t sysclk = 0;
        switch (sws) {
        case RCC_SYSCLKSOURCE_MSI:
            sysclk = msi_range_hz
                [(sim_rcc.ICSCR1.raw() & RCC_ICSCR1_MSISRANGE) >> RCC_ICSCR1_MSISRANGE_Pos];
            break;
        case RCC_SYSCLKSOURCE_HSI:
            sysclk = 16000000;
            break;
        case RCC_SYSCLKSOURCE_HSE:
            sysclk = 16000000;
            break;
        default: {
            const uint32_t cfg = sim_rcc.PLL1CFGR.raw();
            const uint32_t div = sim_rcc.PLL1DIVR.raw();
            const uint32_t src = (cfg & RCC_PLL1CFGR_PLL1SRC) >> RCC_PLL1CFGR_PLL1SRC_Pos;
            const uint64_t in = src == RCC_PLLSOURCE_MSIS ? 4000000 : 16000000;
            const uint64_t m = ((cfg & RCC_PLL1CFGR_PLL1M) >> RCC_PLL1CFGR_PLL1M_Pos) + 1;
            const uint64_t n = ((div & RCC_PLL1DIVR_PLL1N) >> RCC_PLL1DIVR_PLL1N_Pos) + 1;
            const uint64_t r = ((div & RCC_PLL1DIVR_PLL1R) >> RCC_PLL1DIVR_PLL1R_Pos) + 1;
            // Each field holds its factor minus one. With a 16 MHz input, M = 0, N = 9 and R = 0
            // give 16 / 1 * 10 / 1 = 160 MHz.
            sysclk = in / m * n / r;
            break;
        }
        }
        const uint32_t hpre = (sim_rcc.CFGR2.raw() & RCC_CFGR2_HPRE) >> RCC_CFGR2_HPRE_Pos;
        // HPRE below 8 does not divide. From 8 the shifts skip 5, as there is no division by 32:
        // at 160 MHz, 11 gives 10 MHz and 12 gives 2.5 MHz.
        static const uint32_t shift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
        const uint64_t hclk = hpre < 8 ? sysclk : sysclk >> shift[hpre - 8];
        if (hclk != core_hz.load()) {
            core_hz.store((uint32_t)hclk);
            sim_dwt_clock_changed((uint32_t)hclk);
        }
    }

    // The ready bit is computed afresh, so one written by software has no effect. There is no
    // start-up delay: a working part is ready as soon as it is switched on.
    static uint32_t follow(uint32_t value, uint32_t on, uint32_t ready, bool fails) {
        return ((value & on) && !fails) ? (value | ready) : (value & ~ready);
    }

    void
    check_wait(uint32_t stored, uint32_t on, uint32_t ready, const char* what, uint64_t* since) {
        if ((stored & on) && !(stored & ready))
            sim_ready_wait_check(what, since);
        else
            *since = 0;
    }

    // Start of each wait in nanoseconds, 0 when none is running. Separate values keep one part's
    // wait from resetting another's.
    uint64_t wait_hse = 0, wait_hsi = 0, wait_msik = 0, wait_pll1 = 0, wait_lse = 0,
             wait_switch = 0;
};

// Never deleted, so the model outlives static destruction at exit.
RccModel& rcc_model = *new RccModel;

} // namespace

uint64_t sim_now_ns(void) {
    return host_time_fine_ns();
}

// The first call only records the start; later calls compare against it, so a wait is noticed only
// while the firmware keeps polling. The caller must zero the start when the wait ends. Time 0 is
// stored as 1, since 0 means no wait.
void sim_ready_wait_check(const char* what, uint64_t* since_ns) {
    const uint64_t now = sim_now_ns();
    if (*since_ns == 0) {
        *since_ns = now ? now : 1;
        return;
    }
    // Widened before multiplying: in 32 bits, a bound above 4294 ms would overflow.
    if (now - *since_ns < (uint64_t)ready_bound_ms.load() * 1000000u)
        return;
    static char message[96];
    snprintf(message, sizeof(message), "Simulated chip: %s never became ready", what);
    ruvo_crash(message);
}

// Changes no register: a part that is already ready keeps its bit until the next write to CR or
// BDCR.
void sim_rcc_fail(SimRccPart part) {
    fail_mask.fetch_or(1u << part);
}

// Read at each check, so it also applies to waits in progress. With 0, the second poll already
// reports.
void sim_rcc_set_ready_bound_ms(uint32_t ms) {
    ready_bound_ms.store(ms);
}

uint32_t sim_rcc_core_clock_hz(void) {
    return core_hz.load();
}

bool sim_rcc_part_fails(SimRccPart part) {
    return failing(part);
}

// The flag is set before exception 2, the NMI, is pended, so the handler finds it. The lock is
// released first, so a handler on another thread can reach the registers.
void sim_rcc_inject_hse_css(void) {
    {
        std::lock_guard<std::recursive_mutex> guard(rcc_model.lock());
        sim_rcc.CIFR.set_raw(sim_rcc.CIFR.raw() | RCC_CIFR_HSECSSF);
    }
    sim_nvic_pend_exception(2);
}

void sim_rcc_inject_lse_css(bool lse_still_running) {
    {
        std::lock_guard<std::recursive_mutex> guard(rcc_model.lock());
        uint32_t bdcr = sim_rcc.BDCR.raw() | RCC_BDCR_LSECSSD;
        if (!lse_still_running) {
            /* The crystal is gone: it does not come back on the next write. */
            fail_mask.fetch_or(1u << SimRccPartLse);
            // Cleared here because no register write follows to recompute them. LSEON stays set,
            // so polling BDCR now counts as a wait for the LSE.
            bdcr &= ~(RCC_BDCR_LSERDY | RCC_BDCR_LSESYSRDY);
        }
        sim_rcc.BDCR.set_raw(bdcr);
    }
    sim_nvic_pulse(TAMP_IRQn);
}
