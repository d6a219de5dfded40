/* Interrupt controller and system control block, with the interrupt dispatcher: one host thread
 * that runs the vector of the most urgent pending, enabled interrupt in interrupt context, holding
 * the kernel lock, so a vector runs only while no critical section or mask holds it off. Vectors
 * run one at a time (no preemption between interrupts). The exception being handled is kept per
 * thread for IPSR (name lookups, crash origin). */

#include <pthread.h>
#include "sim_chip.h"
#include "sim_chip_i.h"
#include "sim_vectors.h"
#include "stm32u5xx.h"

#include <check.h>

#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "FreeRTOS.h"
#include "freertos_host.h"

// Exception state lives in arrays indexed by exception number, with interrupt n at entry n + 16,
// and the register hooks translate between those arrays and the NVIC and SCB register layouts.
// Device models raise lines through the sim_nvic functions, while firmware uses the CMSIS
// functions, whose NVIC part works through the registers. A change that can make an exception
// runnable ends in changed(), which starts or wakes the dispatcher thread. The dispatcher enters
// interrupt context, claims the exception that next() picks, runs its vector without the model's
// lock and then records completion. The arrays are shared between threads and are used under the
// model's lock.
NVIC_Type sim_nvic;
SCB_Type sim_scb;

namespace {

// Zero means thread mode. Being per thread, the number the dispatcher sets while a vector runs is
// not seen by firmware threads running at the same time.
thread_local uint32_t current_exception = 0;

class NvicModel : public SimModel {
  public:
    NvicModel() {
        sim_bind_registers(&sim_nvic, this);
        sim_bind_registers(&sim_scb, this);
        sim_scb.CPUID.set_raw(0x410FD214u); /* Cortex-M33 r0p4 */
    }

    /* ---- state, under lock() ---- */
    bool enabled[SIM_EXCEPTION_COUNT] = {};
    bool pending[SIM_EXCEPTION_COUNT] = {};
    bool active[SIM_EXCEPTION_COUNT] = {};
    // Last known state of each input line, kept apart from pending so that a line still high after
    // its handler returns can be pended again.
    bool level[SIM_EXCEPTION_COUNT] = {};
    // Held exceptions keep their pending bit but are not runnable until released.
    bool held[SIM_EXCEPTION_COUNT] = {};
    uint8_t priority[SIM_EXCEPTION_COUNT] = {};
    uint64_t dispatched[SIM_EXCEPTION_COUNT] = {};
    // Covers the time a vector runs, when its pending bit is already clear and next() alone could
    // report nothing to do.
    bool dispatching = false;
    // Both the dispatcher and sim_nvic_wait_idle wait here on different conditions, so wakeups use
    // notify_all.
    std::condition_variable_any cv;
    bool thread_started = false;

    static int exc_of(int32_t irqn) {
        return irqn + 16;
    }

    // An active exception cannot be picked again until its handler returns, though it may become
    // pending meanwhile.
    bool runnable(int exc) const {
        if (!pending[exc] || active[exc] || held[exc])
            return false;
        if (exc >= 16)
            return enabled[exc];
        // Of the system exceptions only NMI, PendSV and SysTick are dispatched, and they need no
        // enable bit. Any other number below 16 stays pending without running.
        return exc == 2 || exc == 14 || exc == 15;
    }

    /* Most urgent pending exception: NMI first, then lowest priority value, then lowest number. */
    int next() const {
        int best = -1;
        for (int exc = 2; exc < SIM_EXCEPTION_COUNT; exc++) {
            if (!runnable(exc))
                continue;
            if (exc == 2)
                return 2;
            // The strict comparison keeps the lower number on a tie: with exceptions 20 and 25
            // both at 0x40, 20 stays the choice.
            if (best < 0 || priority[exc] < priority[best])
                best = exc;
        }
        return best;
    }

    /* An interrupt pending or being handled: manual time waits until the handler has run. */
    static bool busy_probe(void* context) {
        auto* m = static_cast<NvicModel*>(context);
        std::lock_guard<std::recursive_mutex> guard(m->lock());
        return m->dispatching || m->next() >= 0;
    }

    // Runs on the first change, with the lock held since thread_started is a plain bool. The new
    // thread blocks on that lock until the caller lets go.
    void start_thread() {
        if (thread_started)
            return;
        thread_started = true;
        host_time_add_busy(busy_probe, this);
        std::thread([this] { dispatcher(); }).detach();
    }

    void changed() {
        start_thread();
        cv.notify_all();
    }

    void dispatcher() {
        pthread_setname_np(pthread_self(), "sim-irq");
        /* Interrupts never take the simulator's stop signals. */
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        for (;;) {
            {
                std::unique_lock<std::recursive_mutex> lk(lock());
                // This wait only learns that something is runnable; nothing is claimed yet,
                // because the choice may change before interrupt context is entered.
                cv.wait(lk, [this] { return next() >= 0; });
            }
            // Entered with the model's lock released. Entering can wait for a critical section to
            // end, and the thread inside that section may need the model's lock for a register
            // access, so holding it here could deadlock.
            host_interrupt_enter();
            int exc;
            {
                std::unique_lock<std::recursive_mutex> lk(lock());
                // Chosen afresh, since the exception seen above may have been disabled, cleared or
                // held, or a more urgent one may have arrived. A result of -1 skips the vector but
                // still reaches the matching exit call.
                exc = next();
                if (exc >= 0) {
                    // Cleared before the vector runs, so a pend that arrives during the handler
                    // survives and causes another run.
                    pending[exc] = false;
                    active[exc] = true;
                    dispatching = true;
                }
            }
            if (exc >= 0) {
                current_exception = (uint32_t)exc;
                // An exception with an empty vector entry is still completed and counted, so it
                // cannot stay pending and spin the loop.
                SimVector vector = sim_vector_table[exc];
                if (vector)
                    vector();
                current_exception = 0;
                std::unique_lock<std::recursive_mutex> lk(lock());
                active[exc] = false;
                dispatching = false;
                dispatched[exc]++;
                // A level still high means the handler left its source asserted, so the interrupt
                // runs again. sim_nvic_set_line relies on this when a line rises while the
                // exception is active.
                if (level[exc])
                    pending[exc] = true;
                cv.notify_all();
            }
            host_interrupt_exit();
        }
    }

    /* ---- registers ---- */
    template <size_t N> static int index_in(const SimReg (&array)[N], const SimReg& reg) {
        // Identifies a register by its address within the array; -1 lets the callers try the next
        // register group.
        if (&reg >= &array[0] && &reg < &array[N])
            return (int)(&reg - &array[0]);
        return -1;
    }

    uint32_t word(const bool* bits, int index) const {
        uint32_t value = 0;
        for (int bit = 0; bit < 32; bit++) {
            // Word 1, bit 3 is exception 16 + 32 + 3 = 51, which is interrupt 35. Bits past the
            // last exception read as zero.
            const int exc = 16 + index * 32 + bit;
            if (exc < SIM_EXCEPTION_COUNT && bits[exc])
                value |= 1u << bit;
        }
        return value;
    }

    // Zero bits in the mask leave their entries alone, which gives the set and clear registers
    // their write-one behaviour.
    void set_bits(bool* bits, int index, uint32_t mask, bool value) {
        for (int bit = 0; bit < 32; bit++) {
            const int exc = 16 + index * 32 + bit;
            if ((mask & (1u << bit)) && exc < SIM_EXCEPTION_COUNT)
                bits[exc] = value;
        }
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        int i;
        if ((i = index_in(sim_nvic.ISER, reg)) >= 0 || (i = index_in(sim_nvic.ICER, reg)) >= 0)
            return word(enabled, i);
        if ((i = index_in(sim_nvic.ISPR, reg)) >= 0 || (i = index_in(sim_nvic.ICPR, reg)) >= 0)
            return word(pending, i);
        if ((i = index_in(sim_nvic.IABR, reg)) >= 0)
            return word(active, i);
        if ((i = index_in(sim_nvic.IPR, reg)) >= 0) {
            uint32_t value = 0;
            for (int b = 0; b < 4; b++) {
                // Four priorities share a word, lowest number in the low byte: word 2, byte 1 is
                // exception 25, interrupt 9.
                const int exc = 16 + i * 4 + b;
                if (exc < SIM_EXCEPTION_COUNT)
                    value |= (uint32_t)priority[exc] << (8 * b);
            }
            return value;
        }
        // System priorities start at exception 4, so SysTick, exception 15, is byte 3 of word 2.
        if ((i = index_in(sim_scb.SHPR, reg)) >= 0) {
            uint32_t value = 0;
            for (int b = 0; b < 4; b++)
                value |= (uint32_t)priority[4 + i * 4 + b] << (8 * b);
            return value;
        }
        if (&reg == &sim_scb.ICSR) {
            uint32_t value = current_exception & SCB_ICSR_VECTACTIVE_Msk;
            if (pending[14])
                value |= SCB_ICSR_PENDSVSET_Msk;
            if (pending[15])
                value |= SCB_ICSR_PENDSTSET_Msk;
            return value;
        }
        // The key field reads back as 0xFA05, not the 0x05FA a write needs, so a read-modify-write
        // must replace the key.
        if (&reg == &sim_scb.AIRCR)
            return (0xFA05u << SCB_AIRCR_VECTKEY_Pos) | (stored & SCB_AIRCR_PRIGROUP_Msk);
        return stored;
    }

    // The result is what the register stores. Registers backed by the arrays store 0, because
    // on_read rebuilds their value.
    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        int i;
        if ((i = index_in(sim_nvic.ISER, reg)) >= 0) {
            set_bits(enabled, i, value, true);
            changed();
            return 0;
        }
        // Disabling cannot make anything runnable, so the dispatcher is not woken.
        if ((i = index_in(sim_nvic.ICER, reg)) >= 0) {
            set_bits(enabled, i, value, false);
            return 0;
        }
        if ((i = index_in(sim_nvic.ISPR, reg)) >= 0) {
            set_bits(pending, i, value, true);
            changed();
            return 0;
        }
        if ((i = index_in(sim_nvic.ICPR, reg)) >= 0) {
            set_bits(pending, i, value, false);
            return 0;
        }
        if (index_in(sim_nvic.IABR, reg) >= 0)
            return 0;
        if ((i = index_in(sim_nvic.IPR, reg)) >= 0) {
            for (int b = 0; b < 4; b++) {
                const int exc = 16 + i * 4 + b;
                // Only the upper four bits of each priority byte are kept: writing 0x5F stores
                // 0x50.
                if (exc < SIM_EXCEPTION_COUNT)
                    priority[exc] = (uint8_t)((value >> (8 * b)) & 0xF0u);
            }
            return 0;
        }
        if ((i = index_in(sim_scb.SHPR, reg)) >= 0) {
            for (int b = 0; b < 4; b++)
                priority[4 + i * 4 + b] = (uint8_t)((value >> (8 * b)) & 0xF0u);
            return 0;
        }
        if (&reg == &sim_scb.ICSR) {
            // Set bits are applied before clear bits, so a write carrying both leaves the
            // exception not pending.
            if (value & SCB_ICSR_PENDSVSET_Msk)
                pending[14] = true;
            if (value & SCB_ICSR_PENDSVCLR_Msk)
                pending[14] = false;
            if (value & SCB_ICSR_PENDSTSET_Msk)
                pending[15] = true;
            if (value & SCB_ICSR_PENDSTCLR_Msk)
                pending[15] = false;
            changed();
            return 0;
        }
        if (&reg == &sim_scb.AIRCR) {
            if ((value >> SCB_AIRCR_VECTKEY_Pos) != 0x05FAu)
                return old; /* writes without the key are ignored */
            if (value & SCB_AIRCR_SYSRESETREQ_Msk)
                sim_system_reset();
            return value & SCB_AIRCR_PRIGROUP_Msk;
        }
        // Writing 0x80 over 0x82 leaves 0x02. A plain write can only clear these bits, which is
        // why the fault bridge records a fault in CFSR with set_raw.
        if (&reg == &sim_scb.CFSR || &reg == &sim_scb.HFSR)
            return old & ~value; /* write one to clear */
        return value;
    }
};

// Allocated and never deleted, because the detached dispatcher uses it until the process ends.
NvicModel& nvic = *new NvicModel;

// Negative numbers are system exceptions; the lowest accepted, -15, maps to exception 1, so an
// array index never goes negative.
bool valid_irq(int32_t irqn) {
    return irqn >= -15 && irqn < SIM_IRQ_COUNT;
}

} // namespace

// Affects the calling thread only. The fault bridge sets 3 or 4 before calling the firmware's
// fault handler, so __get_IPSR reports the fault there.
void sim_set_current_exception(uint32_t exception) {
    current_exception = exception;
}

void sim_nvic_set_line(int32_t irqn, bool level) {
    if (!valid_irq(irqn))
        return;
    std::lock_guard<std::recursive_mutex> guard(nvic.lock());
    const int exc = NvicModel::exc_of(irqn);
    // Only a rising edge pends; repeating a high level does nothing. If the handler is active,
    // just the level is recorded and the dispatcher pends it again on return. Lowering the line
    // does not withdraw an interrupt already pending.
    if (level && !nvic.level[exc] && !nvic.active[exc])
        nvic.pending[exc] = true;
    nvic.level[exc] = level;
    if (level)
        nvic.changed();
}

// Leaves the level untouched, so the interrupt is not repeated after its handler. Pulses that
// arrive before dispatch merge into one run, as pending is a single flag.
void sim_nvic_pulse(int32_t irqn) {
    if (!valid_irq(irqn))
        return;
    std::lock_guard<std::recursive_mutex> guard(nvic.lock());
    nvic.pending[NvicModel::exc_of(irqn)] = true;
    nvic.changed();
}

// Takes an exception number, not an interrupt number: SysTick is 15 here but -1 for
// sim_nvic_pulse.
void sim_nvic_pend_exception(uint32_t exception) {
    if (exception >= SIM_EXCEPTION_COUNT)
        return;
    std::lock_guard<std::recursive_mutex> guard(nvic.lock());
    nvic.pending[exception] = true;
    nvic.changed();
}

// Returns false if the time runs out first. Pending exceptions that are disabled or held do not
// count as work. Called from within a vector it can only time out, since dispatching stays set
// until that vector returns.
bool sim_nvic_wait_idle(uint32_t max_real_ms) {
    std::unique_lock<std::recursive_mutex> lk(nvic.lock());
    return nvic.cv.wait_for(lk, std::chrono::milliseconds(max_real_ms), [] {
        return !nvic.dispatching && nvic.next() < 0;
    });
}

void sim_nvic_hold(int32_t irqn, bool hold) {
    if (!valid_irq(irqn))
        return;
    std::lock_guard<std::recursive_mutex> guard(nvic.lock());
    nvic.held[NvicModel::exc_of(irqn)] = hold;
    // On release this wakes the dispatcher for whatever became pending during the hold.
    nvic.changed();
}

// Counts vectors that have returned, so one still running is not included.
uint64_t sim_nvic_dispatch_count(uint32_t exception) {
    if (exception >= SIM_EXCEPTION_COUNT)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(nvic.lock());
    return nvic.dispatched[exception];
}

/* ---- CMSIS core functions ---- */

extern "C" {

// Masks live in the kernel port and runnable() does not look at them: interrupts still become
// pending while masked, and the dispatcher is held back when it enters interrupt context.
void __disable_irq(void) {
    vPortSetPRIMASK(1);
}

void __enable_irq(void) {
    vPortSetPRIMASK(0);
}

uint32_t __get_PRIMASK(void) {
    return ulPortGetPRIMASK();
}

void __set_PRIMASK(uint32_t mask) {
    vPortSetPRIMASK(mask & 1u);
}

uint32_t __get_BASEPRI(void) {
    return ulPortGetBASEPRI();
}

/* The host has one mask level: any non-zero BASEPRI holds every interrupt off. */
void __set_BASEPRI(uint32_t value) {
    const uint32_t now = ulPortGetBASEPRI();
    // Only a change between zero and non-zero reaches the port. Going from 0x40 to 0x80 does
    // nothing, and __get_BASEPRI returns the port's value rather than the one written.
    if (value && !now)
        (void)ulPortRaiseBASEPRI();
    else if (!value && now)
        vPortSetBASEPRI(0);
}

void __set_CONTROL(uint32_t value) {
    (void)value;
}

void __set_MSP(uint32_t value) {
    (void)value;
}

uint32_t __get_IPSR(void) {
    return current_exception;
}

// Returns after a yield whether or not an interrupt came, so callers must check their condition
// again.
void __WFI(void) {
    sched_yield();
}

// Interrupt 37 is bit 5 of word 1. A plain assignment is enough because zero bits leave the other
// interrupts unchanged; negative numbers are ignored.
void NVIC_EnableIRQ(int32_t irqn) {
    if (irqn >= 0)
        sim_nvic.ISER[irqn >> 5] = 1u << (irqn & 31);
}

// Stops later dispatches only; a vector already running on the dispatcher thread carries on after
// this returns.
void NVIC_DisableIRQ(int32_t irqn) {
    if (irqn >= 0) {
        sim_nvic.ICER[irqn >> 5] = 1u << (irqn & 31);
        __DSB();
        __ISB();
    }
}

uint32_t NVIC_GetEnableIRQ(int32_t irqn) {
    return irqn >= 0 ? ((sim_nvic.ISER[irqn >> 5] >> (irqn & 31)) & 1u) : 0u;
}

void NVIC_SetPendingIRQ(int32_t irqn) {
    if (irqn >= 0)
        sim_nvic.ISPR[irqn >> 5] = 1u << (irqn & 31);
}

void NVIC_ClearPendingIRQ(int32_t irqn) {
    if (irqn >= 0)
        sim_nvic.ICPR[irqn >> 5] = 1u << (irqn & 31);
}

uint32_t NVIC_GetPendingIRQ(int32_t irqn) {
    return irqn >= 0 ? ((sim_nvic.ISPR[irqn >> 5] >> (irqn & 31)) & 1u) : 0u;
}

uint32_t NVIC_GetActive(int32_t irqn) {
    return irqn >= 0 ? ((sim_nvic.IABR[irqn >> 5] >> (irqn & 31)) & 1u) : 0u;
}

void NVIC_SetPriority(int32_t irqn, uint32_t priority) {
    const uint32_t field = (priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu;
    if (irqn >= 0) {
        // The word holds four interrupts' priorities, so the lock spans the read and the write to
        // keep a concurrent change to a neighbour from being lost. The register hooks can take it
        // again because it is recursive.
        std::lock_guard<std::recursive_mutex> guard(nvic.lock());
        const uint32_t shift = 8u * ((uint32_t)irqn & 3u);
        SimReg& reg = sim_nvic.IPR[irqn >> 2];
        reg = (reg & ~(0xFFu << shift)) | (field << shift);
    } else {
        const uint32_t exc = (uint32_t)(irqn + 16);
        // Exceptions below 4 have no priority field here, and the subtraction below would wrap for
        // them.
        if (exc < 4)
            return;
        std::lock_guard<std::recursive_mutex> guard(nvic.lock());
        const uint32_t shift = 8u * (exc & 3u);
        SimReg& reg = sim_scb.SHPR[(exc - 4) >> 2];
        reg = (reg & ~(0xFFu << shift)) | (field << shift);
    }
}

// Shifts the field back down to the scale NVIC_SetPriority accepts; exceptions below 4 report 0.
uint32_t NVIC_GetPriority(int32_t irqn) {
    if (irqn >= 0)
        return ((sim_nvic.IPR[irqn >> 2] >> (8u * ((uint32_t)irqn & 3u))) & 0xFFu) >>
               (8u - __NVIC_PRIO_BITS);
    const uint32_t exc = (uint32_t)(irqn + 16);
    if (exc < 4)
        return 0;
    return ((sim_scb.SHPR[(exc - 4) >> 2] >> (8u * (exc & 3u))) & 0xFFu) >> (8u - __NVIC_PRIO_BITS);
}

void NVIC_SetPriorityGrouping(uint32_t group) {
    // The key as read must be removed first: OR-ing 0x05FA onto it would give a wrong key and
    // on_write would ignore the write.
    const uint32_t aircr = sim_scb.AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    sim_scb.AIRCR =
        aircr | (0x05FAu << SCB_AIRCR_VECTKEY_Pos) | ((group & 7u) << SCB_AIRCR_PRIGROUP_Pos);
}

uint32_t NVIC_GetPriorityGrouping(void) {
    return (sim_scb.AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

uint32_t NVIC_EncodePriority(uint32_t group, uint32_t preempt, uint32_t sub) {
    const uint32_t g = group & 7u;
    // Group 5 with four priority bits gives two preempt and two sub bits, so preempt 2 and sub 1
    // encode as (2 << 2) | 1 = 9. Values too large for their field are cut to its width.
    const uint32_t preempt_bits = (7u - g) > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : 7u - g;
    const uint32_t sub_bits = (g + __NVIC_PRIO_BITS) < 7u ? 0u : g - 7u + __NVIC_PRIO_BITS;
    return ((preempt & ((1u << preempt_bits) - 1u)) << sub_bits) | (sub & ((1u << sub_bits) - 1u));
}

void NVIC_SystemReset(void) {
    __DSB();
    // Carries the current priority grouping along with the key and the reset request. The endless
    // loop after it means callers never get control back.
    sim_scb.AIRCR = (0x05FAu << SCB_AIRCR_VECTKEY_Pos) | (sim_scb.AIRCR & SCB_AIRCR_PRIGROUP_Msk) |
                    SCB_AIRCR_SYSRESETREQ_Msk;
    __DSB();
    for (;;) {
    }
}

} // extern "C"

#if defined(__SANITIZE_THREAD__)
unsigned sim_barrier_word;
#endif
