/* TIM5 and TIM8 as the front display's scan timers. TIM5 counts update periods on the fine
 * clock (kernel clock / (PSC + 1), ARR + 1 counts a period); each period raises its update flag,
 * drives its trigger output (TIM8's internal trigger 4 and GPDMA1 trigger input 46), sets the
 * channel-1 compare flag and gives one channel-2 output edge. TIM8, in one-pulse trigger mode on
 * that trigger, emits RCR + 1 periods per trigger on channel 4's complementary output. Periods
 * are worked off in batches on the model's thread (or stepped by a test), each batch's DMA bytes
 * moved before its compare and latch events. */

#include <pthread.h>
#include "freertos_host.h"
#include "sim_buses_i.h"
#include "sim_chip.h"
#include "sim_chip_i.h"
#include "sim_scan_i.h"
#include "sim_tim.h"
#include "stm32u5xx.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

TIM_TypeDef sim_tim5;
TIM_TypeDef sim_tim8;

namespace {

const uint32_t kTim5Gate = 1u << 3;  /* APB1ENR1 */
const uint32_t kTim8Gate = 1u << 13; /* APB2ENR */
/* Periods worked off at most per batch (SPI2 holds 256 triggers). */
const uint64_t kMaxBatch = 240;
/* Periods worked off at most per wake-up; beyond that the timer skips ahead (host too slow). */
const uint64_t kMaxBehind = 240;
/* A scan whose events nobody asks for (no timer interrupt, no interrupt of the row channel)
 * is worked off this seldom, its row bytes moved on the timer's thread: nothing the firmware
 * sees depends on when. Any write to the timer or to the row channel's enable wakes it. */
const std::chrono::nanoseconds kQuietSleep = std::chrono::milliseconds(20);
/* Real time a batch waits for SPI2 to take its row bytes. The engine takes them within a turn,
 * which a loaded sanitizer build stretches to tens of milliseconds; triggers still waiting when
 * the next batch comes would overflow SPI2's queue and lose a row byte, an overrun the chip never
 * has. So the wait is for the bytes, bounded only for an engine that stopped serving. */
const uint32_t kRowBytesWaitMs = 1000;
/* The scan's bring-up, whose frames manual time waits for (see busy_probe). */
const uint64_t kBringUpTicks = 1000;

uint32_t oc_mode(uint32_t ccmr, uint32_t pos, uint32_t high_bit) {
    return ((ccmr >> pos) & 7u) | (((ccmr >> high_bit) & 1u) << 3);
}

class TimModel : public SimModel {
  public:
    TimModel() {
        sim_bind_registers(&sim_tim5, this);
        sim_bind_registers(&sim_tim8, this);
        sim_bus_register(&sim_tim5, sizeof(sim_tim5));
        sim_bus_register(&sim_tim8, sizeof(sim_tim8));
        reset(&sim_tim5);
        reset(&sim_tim8);
        host_time_add_busy(busy_probe, this);
    }

    /* A frame someone waits for is work under way on the fine clock: armed for the end of the
     * scan cycle (the row channel's transfer-complete interrupt, then the frame compare's), then
     * its own transfer until its last byte left the engine. Snapshots only. */
    static bool frame_pending(TimModel* m) {
        bool scanning;
        {
            std::lock_guard<std::recursive_mutex> guard(m->lock());
            scanning = m->running && clocked(&sim_tim5);
        }
        const int row = sim_gpdma_enabled_channel_for(GPDMA1_REQUEST_SPI2_TX);
        if (scanning && ((sim_tim5.DIER.raw() & TIM_DIER_CC1IE) ||
                         (row >= 0 && (sim_gpdma1_channel[row].CCR.raw() & DMA_CCR_TCIE))))
            return true;
        const int frame = sim_gpdma_enabled_channel_for(GPDMA1_REQUEST_OCTOSPI1);
        return frame >= 0 && (sim_gpdma1_channel[frame].CCR.raw() & DMA_CCR_TCIE) &&
               sim_gpdma_request_has_work(GPDMA1_REQUEST_OCTOSPI1);
    }

    /* Manual time, during the scan's bring-up (a second from its first frame): a frame someone
     * waits for is work under way, which holds the tick until the frame, which keeps real time,
     * is done. So the display's start, a loop that waits whole ticks for its blank frames, finds
     * each one done at the same tick however the advance is split, where the ticks would
     * otherwise race past a scan that keeps real time. Later frames are not waited for (the
     * ticks may run ahead of the picture), so an advance over an animated front costs no real
     * time per frame. */
    static bool busy_probe(void* context) {
        auto* m = static_cast<TimModel*>(context);
        if (!frame_pending(m))
            return false;
        const uint64_t tick = host_time_tick64();
        {
            std::lock_guard<std::mutex> guard(m->frame_mutex);
            if (m->scan_started) {
                m->scan_started = false;
                m->bring_up_until = tick + kBringUpTicks;
            }
            if (tick >= m->bring_up_until)
                return false;
        }
        /* The held tick waits for the periods the fine clock has reached: work them off now
         * rather than at the thread's next look. */
        m->wake();
        return true;
    }

    static bool clocked(const TIM_TypeDef* tim) {
        if (tim == &sim_tim5)
            return sim_gate_on(sim_rcc.APB1ENR1, sim_rcc.APB1RSTR1, kTim5Gate);
        return sim_gate_on(sim_rcc.APB2ENR, sim_rcc.APB2RSTR, kTim8Gate);
    }

    void reset(TIM_TypeDef* tim) {
        SimReg* reg = reinterpret_cast<SimReg*>(tim);
        for (size_t i = 0; i < sizeof(*tim) / sizeof(SimReg); i++)
            reg[i].set_raw(0);
        tim->ARR.set_raw(tim == &sim_tim5 ? 0xFFFFFFFFu : 0xFFFFu);
        if (tim == &sim_tim5) {
            running = false;
            update_irq();
        }
    }

    TIM_TypeDef* owner(const SimReg& reg) {
        const uintptr_t at = (uintptr_t)&reg;
        if (at >= (uintptr_t)&sim_tim5 && at < (uintptr_t)&sim_tim5 + sizeof(sim_tim5))
            return &sim_tim5;
        return &sim_tim8;
    }

    void update_irq() {
        const uint32_t flags = sim_tim5.SR.raw() & sim_tim5.DIER.raw() & 0x7u;
        const bool level = flags != 0;
        if (level != irq_level) {
            irq_level = level;
            sim_nvic_set_line(TIM5_IRQn, level);
        }
    }

    uint64_t tick_ns_x1000(const TIM_TypeDef* tim) const {
        const uint32_t hz = sim_rcc_core_clock_hz();
        return hz ? ((uint64_t)tim->PSC.raw() + 1) * 1000000000000ull / hz : 0;
    }

    uint64_t period_ns() const {
        return tick_ns_x1000(&sim_tim5) * ((uint64_t)sim_tim5.ARR.raw() + 1) / 1000;
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        TIM_TypeDef* tim = owner(reg);
        if (!clocked(tim)) {
            reset(tim);
            return 0;
        }
        if (tim == &sim_tim5 && &reg == &sim_tim5.CNT && running && !stepped) {
            const uint64_t tick = tick_ns_x1000(tim);
            if (!tick)
                return 0;
            const uint64_t ticks = (sim_now_ns() - t0_ns) * 1000 / tick;
            return (uint32_t)(ticks % ((uint64_t)sim_tim5.ARR.raw() + 1));
        }
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        TIM_TypeDef* tim = owner(reg);
        /* Whatever the firmware changes, a sleeping scan catches up and looks again. */
        wake();
        if (!clocked(tim)) {
            reset(tim);
            return 0;
        }
        if (&reg == &tim->SR) {
            /* Flags clear by writing 0; ones leave them. */
            tim->SR.set_raw(old & value);
            if (tim == &sim_tim5)
                update_irq();
            return old & value;
        }
        if (&reg == &tim->EGR) {
            if (value & TIM_EGR_UG) {
                tim->CNT.set_raw(0);
                tim->SR.set_raw(tim->SR.raw() | TIM_SR_UIF);
                if (tim == &sim_tim5)
                    update_irq();
            }
            return 0;
        }
        if (&reg == &tim->DIER && tim == &sim_tim5) {
            sim_tim5.DIER.set_raw(value);
            update_irq();
            return value;
        }
        if (&reg == &tim->CR1 && tim == &sim_tim5) {
            const bool start = (value & TIM_CR1_CEN) && !(old & TIM_CR1_CEN);
            if (start) {
                {
                    std::lock_guard<std::mutex> guard(frame_mutex);
                    scan_started = true;
                }
                t0_ns = sim_now_ns();
                periods = 0;
                running = true;
                start_thread();
                cv.notify_all();
            } else if (!(value & TIM_CR1_CEN)) {
                running = false;
            }
            return value;
        }
        return value;
    }

    void start_thread() {
        if (thread_started)
            return;
        thread_started = true;
        std::thread([this] { run(); }).detach();
    }

    /* The TIM8 burst the trigger output starts, as pulses and their frequency. */
    void gclk_burst(SimTimLine* line) {
        line->gclk_pulses = 0;
        line->gclk_hz = 0;
        if (!(sim_tim5.CR2.raw() & TIM_CR2_MMS) || !clocked(&sim_tim8))
            return;
        if ((sim_tim5.CR2.raw() & TIM_CR2_MMS) != TIM_TRGO_UPDATE)
            return;
        const uint32_t smcr = sim_tim8.SMCR.raw();
        if ((smcr & TIM_SMCR_SMS) != TIM_SLAVEMODE_TRIGGER || (smcr & TIM_SMCR_TS) != TIM_TS_ITR4)
            return;
        const bool output =
            (sim_tim8.CCER.raw() & TIM_CCER_CC4NE) && (sim_tim8.BDTR.raw() & TIM_BDTR_MOE) &&
            oc_mode(sim_tim8.CCMR2.raw(), TIM_CCMR2_OC4M_Pos, 24) == TIM_OCMODE_PWM1 &&
            sim_tim8.CCR4.raw() > 0 && sim_tim8.CCR4.raw() <= sim_tim8.ARR.raw();
        if (!output)
            return;
        const uint32_t hz = sim_rcc_core_clock_hz();
        const uint64_t div =
            ((uint64_t)sim_tim8.PSC.raw() + 1) * ((uint64_t)sim_tim8.ARR.raw() + 1);
        line->gclk_pulses =
            (sim_tim8.CR1.raw() & TIM_CR1_OPM) ? sim_tim8.RCR.raw() + 1 : 0xFFFFFFFFu;
        line->gclk_hz = (uint32_t)(hz / div);
    }

    /* The first half of a period: its update event and trigger output (`*trgo`). */
    bool begin_period(SimTimLine* line, bool* trgo) {
        std::lock_guard<std::recursive_mutex> guard(lock());
        return begin_periods_locked(line, 1, trgo) == 1;
    }

    /* The first halves of up to `count` periods one after another, under one step of the lock:
     * no register of either timer changes between them, so what a period reads from them (its
     * length, the grey-scale burst, the latch edge, the trigger output) is read once for all of
     * them, as each would have read it. Answers how many began. */
    size_t begin_periods_locked(SimTimLine* lines, size_t count, bool* trgo) {
        if (!count || !running || !clocked(&sim_tim5))
            return 0;
        SimTimLine line{};
        line.period_ns = period_ns();
        gclk_burst(&line);
        const uint32_t ccmr1 = sim_tim5.CCMR1.raw();
        const uint32_t ccer = sim_tim5.CCER.raw();
        const uint64_t tick = tick_ns_x1000(&sim_tim5);
        line.latch_edge =
            (ccer & TIM_CCER_CC2E) && oc_mode(ccmr1, TIM_CCMR1_OC2M_Pos, 24) == TIM_OCMODE_PWM1;
        /* PWM mode 1 active below the compare: with low polarity the output rises there. */
        const uint64_t rise_count = (ccer & TIM_CCER_CC2P) ? sim_tim5.CCR2.raw() : 0;
        const uint64_t rise_ns = rise_count * tick / 1000;
        for (size_t i = 0; i < count; i++) {
            line.index = periods;
            line.start_ns = t0_ns + periods * line.period_ns;
            line.latch_ns = line.start_ns + rise_ns;
            lines[i] = line;
            periods++;
        }
        sim_tim5.SR.set_raw(sim_tim5.SR.raw() | TIM_SR_UIF);
        *trgo = (sim_tim5.CR2.raw() & TIM_CR2_MMS) == TIM_TRGO_UPDATE;
        return count;
    }

    /* The second half of `count` periods: their channel-1 compares (the flags once), then each
     * period's latch edge for the board. A batch anybody may wait on ends its periods one call
     * each. */
    void end_periods(const SimTimLine* lines, size_t count) {
        {
            std::lock_guard<std::recursive_mutex> guard(lock());
            if (sim_tim5.CCR1.raw() <= sim_tim5.ARR.raw())
                sim_tim5.SR.set_raw(sim_tim5.SR.raw() | TIM_SR_CC1IF);
            if (sim_tim5.CCR2.raw() <= sim_tim5.ARR.raw())
                sim_tim5.SR.set_raw(sim_tim5.SR.raw() | TIM_SR_CC2IF);
            update_irq();
        }
        SimTimListener l;
        void* ctx;
        {
            std::lock_guard<std::mutex> guard(listener_mutex);
            l = listener;
            ctx = listener_context;
        }
        if (l && count)
            l(ctx, lines, count);
    }

    /* Wakes the thread from a quiet sleep (a leaf lock: callers may hold their models'). */
    void wake() {
        {
            std::lock_guard<std::mutex> guard(wake_mutex);
            woken = true;
        }
        wake_cv.notify_all();
    }

    /* Nobody waits for this scan's events: no timer interrupt enabled, and the row channel
     * (if any) raises none. Snapshots only. */
    static bool scan_quiet() {
        if (sim_tim5.DIER.raw() & 0x7u)
            return false;
        const int ch = sim_gpdma_enabled_channel_for(GPDMA1_REQUEST_SPI2_TX);
        return ch < 0 || (sim_gpdma1_channel[ch].CCR.raw() & 0x7F00u) == 0;
    }

    /* Works off up to `count` periods (at most kMaxBatch): their triggers first, then their
     * compare events. A quiet scan's row bytes move at once on this thread, else the engine moves
     * them and the batch waits for it. Runs under the batch lock, which guards the buffers. */
    uint64_t run_batch(uint64_t count, bool at_once = false) {
        if (count > kMaxBatch)
            count = kMaxBatch;
        size_t began = 0, triggered = 0;
        {
            /* A quiet batch begins its periods under one step of the lock; any other one period
             * by period, so a register written between two of them takes effect there. */
            std::unique_lock<std::recursive_mutex> lk(lock(), std::defer_lock);
            if (at_once)
                lk.lock();
            while (began < count) {
                bool trgo = false;
                const size_t n = at_once ? begin_periods_locked(batch_lines + began, count - began, &trgo)
                                         : (begin_period(batch_lines + began, &trgo) ? 1 : 0);
                if (!n)
                    break;
                for (size_t i = 0; trgo && i < n; i++)
                    batch_triggers[triggered++] = batch_lines[began + i].start_ns;
                began += n;
            }
        }
        if (!at_once || !sim_spi2_dma_triggers_at_once(batch_triggers, triggered)) {
            /* One step of SPI2 for the batch: the row bytes go while the engine takes them. */
            sim_spi2_dma_triggers(batch_triggers, triggered);
            sim_spi2_wait_triggers(kRowBytesWaitMs);
        }
        if (at_once) {
            end_periods(batch_lines, began);
        } else {
            for (size_t i = 0; i < began; i++)
                end_periods(&batch_lines[i], 1);
        }
        return began;
    }

    /* Periods the fine clock has reached and the thread has not worked off yet, at most what
     * one wake-up covers, twice a quiet sleep's after one (beyond, the timer skips ahead: the
     * host is too slow); 0 while stepped or stopped. Called with the model's lock held. */
    uint64_t due_periods(bool after_quiet) {
        if (!running || stepped)
            return 0;
        const uint64_t period = period_ns();
        if (!period || !clocked(&sim_tim5)) {
            running = false;
            return 0;
        }
        const uint64_t quiet_most = 2 * (uint64_t)kQuietSleep.count() / period;
        const uint64_t most = after_quiet && quiet_most > kMaxBehind ? quiet_most : kMaxBehind;
        const uint64_t now = sim_now_ns();
        const uint64_t reached = now > t0_ns ? (now - t0_ns) / period : 0;
        uint64_t due = reached > periods ? reached - periods : 0;
        if (due > most) {
            /* Too far behind: the skipped periods are not worked off. */
            t0_ns += (due - most) * period;
            due = most;
        }
        return due;
    }

    void run() {
        pthread_setname_np(pthread_self(), "sim-tim");
        bool was_quiet = false;
        for (;;) {
            {
                std::unique_lock<std::recursive_mutex> lk(lock());
                cv.wait(lk, [this] { return running && !stepped; });
            }
            uint64_t due;
            {
                std::lock_guard<std::recursive_mutex> guard(lock());
                due = due_periods(was_quiet);
            }
            /* Batch by batch, each under the batch lock and only while not stepped, so a switch
             * to stepped mode either waits for the batch under way or is seen before the next;
             * an interrupt enabled during a catch-up has the rest worked off as usual. */
            bool quiet = scan_quiet();
            while (due) {
                std::lock_guard<std::mutex> batch(batch_mutex);
                {
                    std::lock_guard<std::recursive_mutex> guard(lock());
                    if (!running || stepped)
                        break;
                }
                const uint64_t ran = run_batch(due < kMaxBatch ? due : kMaxBatch, quiet);
                if (!ran)
                    break;
                due -= ran;
                quiet = quiet && scan_quiet();
            }
            was_quiet = quiet;
            std::unique_lock<std::mutex> lk(wake_mutex);
            wake_cv.wait_for(lk, was_quiet ? kQuietSleep : std::chrono::milliseconds(1),
                             [this] { return woken; });
            woken = false;
        }
    }

    /* Held while periods are worked off (the thread's batch or a test's step), outside the
     * model's lock: one batch at a time, so their latch edges reach the board in period order. */
    std::mutex batch_mutex;
    SimTimLine batch_lines[kMaxBatch];
    uint64_t batch_triggers[kMaxBatch];
    bool running = false;
    bool stepped = false;
    bool irq_level = false;
    bool thread_started = false;
    uint64_t t0_ns = 0;
    uint64_t periods = 0;
    std::condition_variable_any cv;
    std::mutex wake_mutex;
    std::condition_variable wake_cv;
    bool woken = false;
    std::mutex frame_mutex;
    bool scan_started = false;   /* the timer started: its bring-up begins at the next frame */
    uint64_t bring_up_until = 0; /* frames are waited for until this tick */
    std::mutex listener_mutex;
    SimTimListener listener = nullptr;
    void* listener_context = nullptr;
};

TimModel& model = *new TimModel;

} // namespace

void sim_tim_set_listener(SimTimListener listener, void* context) {
    std::lock_guard<std::mutex> guard(model.listener_mutex);
    model.listener = listener;
    model.listener_context = context;
}

void sim_tim_set_stepped(bool stepped) {
    /* A batch of the thread still under way ends first: no period of it runs beside a step. */
    std::lock_guard<std::mutex> batch(model.batch_mutex);
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.stepped = stepped;
    if (!stepped && model.running) {
        /* Free running again from now on. */
        model.t0_ns = sim_now_ns() - model.periods * model.period_ns();
    }
    model.cv.notify_all();
    model.wake();
}

void sim_tim_scan_changed(void) {
    model.wake();
}

void sim_tim_step(uint32_t periods) {
    for (uint32_t i = 0; i < periods; i++) {
        {
            std::lock_guard<std::mutex> batch(model.batch_mutex);
            if (model.run_batch(1) == 0)
                return;
        }
        sim_nvic_wait_idle(200);
        sim_gpdma_wait_idle(200);
        sim_nvic_wait_idle(200);
    }
}

uint64_t sim_tim5_periods(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.periods;
}
