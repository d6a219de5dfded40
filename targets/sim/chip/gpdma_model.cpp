/* GPDMA1: sixteen channels on one engine that the peripheral models plug their request lines into
 * (REQSEL numbers). An enabled channel moves one data item per request while its peripheral's line
 * is high, or its whole block at once for a software request (memory to memory). At the end of a
 * block it loads the next linked-list item when the link address is set, else it goes idle.
 * Half-transfer and transfer-complete flags raise the channel's interrupt when enabled. Transfers
 * run on the engine's own host thread, never under a peripheral model's lock, in turns of a few
 * items; high-priority channels are served first, the others one turn each in turn. */

#include <pthread.h>
#include "sim_chip.h"
#include "sim_chip_i.h"
#include "sim_scan_i.h"
#include "stm32u5xx.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

DMA_TypeDef sim_gpdma1;
DMA_Channel_TypeDef sim_gpdma1_channel[GPDMA1_CHANNEL_COUNT];

namespace {

/* Items a channel moves per turn of the arbiter at most (a burst, as the engine's own lock and
 * wake-up cost more than an item). A channel that goes before it ends the turn after the item
 * under way. */
const uint32_t kTurnItems = 32;
/* Real time a runnable low-priority channel waits behind high-priority ones at most (see
 * next_channel). */
const std::chrono::microseconds kLowWaitBound{500};

/* Bytes of memory as a transfer reads them. The firmware may write them at the same moment (a
 * table the channel reads in a loop), which on the chip is an ordinary DMA read beside a CPU
 * write: no lock of the firmware's orders the two, so the read stays out of the race
 * detector's view (bounds are still checked). */
__attribute__((no_sanitize("thread"))) void dma_read(uint8_t* out, uint32_t src, size_t count) {
    const volatile uint8_t* in = (const volatile uint8_t*)(uintptr_t)src;
    for (size_t i = 0; i < count; i++)
        out[i] = in[i];
}

int32_t channel_irq(uint32_t ch) {
    return ch < 8 ? GPDMA1_Channel0_IRQn + (int32_t)ch : GPDMA1_Channel8_IRQn + (int32_t)ch - 8;
}

struct ChannelState {
    uint32_t block_size = 0;      /* BNDT at the start of the current block */
    uint32_t programmed_size = 0; /* BNDT as last programmed (restored when an item keeps it) */
    bool half_done = false;
};

class GpdmaModel : public SimModel {
  public:
    GpdmaModel() {
        sim_bind_registers(&sim_gpdma1, this);
        for (auto& ch : sim_gpdma1_channel) {
            sim_bind_registers(&ch, this);
            ch.CSR.set_raw(DMA_CSR_IDLEF);
        }
        sim_bus_register(sim_gpdma1_channel, sizeof(sim_gpdma1_channel));
    }

    int channel_of(const SimReg& reg) const {
        const uintptr_t at = (uintptr_t)&reg;
        const uintptr_t base = (uintptr_t)&sim_gpdma1_channel[0];
        if (at < base || at >= base + sizeof(sim_gpdma1_channel))
            return -1;
        return (int)((at - base) / sizeof(DMA_Channel_TypeDef));
    }

    void update_irq(uint32_t ch) {
        DMA_Channel_TypeDef& c = sim_gpdma1_channel[ch];
        const uint32_t flags = c.CSR.raw() & 0x7F00u;
        const uint32_t enables = c.CCR.raw() & 0x7F00u;
        const bool level = (flags & enables) != 0;
        if (level != irq_level[ch]) {
            irq_level[ch] = level;
            sim_nvic_set_line(channel_irq(ch), level);
        }
    }

    void reset_channel(uint32_t ch) {
        DMA_Channel_TypeDef& c = sim_gpdma1_channel[ch];
        c.CCR.set_raw(0);
        c.CLBAR.set_raw(0);
        c.CTR1.set_raw(0);
        c.CTR2.set_raw(0);
        c.CBR1.set_raw(0);
        c.CSAR.set_raw(0);
        c.CDAR.set_raw(0);
        c.CTR3.set_raw(0);
        c.CBR2.set_raw(0);
        c.CLLR.set_raw(0);
        c.CSR.set_raw(DMA_CSR_IDLEF);
        state[ch] = ChannelState{};
        reset_count[ch]++;
        update_irq(ch);
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (&reg == &sim_gpdma1.MISR) {
            uint32_t value = 0;
            for (uint32_t ch = 0; ch < GPDMA1_CHANNEL_COUNT; ch++) {
                if (irq_level[ch])
                    value |= 1u << ch;
            }
            return value;
        }
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        const int ch = channel_of(reg);
        if (ch < 0)
            return &reg == &sim_gpdma1.MISR ? old : value;
        DMA_Channel_TypeDef& c = sim_gpdma1_channel[ch];
        if (&reg == &c.CSR)
            return old;
        if (&reg == &c.CFCR) {
            c.CSR.set_raw(c.CSR.raw() & ~(value & 0x7F00u));
            update_irq((uint32_t)ch);
            return 0;
        }
        if (&reg == &c.CCR) {
            if (value & DMA_CCR_RESET) {
                reset_channel((uint32_t)ch);
                return 0;
            }
            if ((value & DMA_CCR_EN) && !(old & DMA_CCR_EN)) {
                c.CSR.set_raw(c.CSR.raw() & ~DMA_CSR_IDLEF);
                state[ch].block_size = c.CBR1.raw() & DMA_CBR1_BNDT;
                state[ch].programmed_size = state[ch].block_size;
                state[ch].half_done = false;
            }
            /* A suspend request of a running channel takes effect at once: beats are whole. */
            if ((value & DMA_CCR_EN) && (value & DMA_CCR_SUSP) && !(old & DMA_CCR_SUSP))
                c.CSR.set_raw(c.CSR.raw() | DMA_CSR_SUSPF | DMA_CSR_IDLEF);
            else if ((value & DMA_CCR_EN) && !(value & DMA_CCR_SUSP) && (old & DMA_CCR_SUSP))
                c.CSR.set_raw(c.CSR.raw() & ~DMA_CSR_IDLEF);
            c.CCR.set_raw(value);
            update_irq((uint32_t)ch);
            wake();
            if (((c.CTR2.raw() & DMA_CTR2_REQSEL) >> DMA_CTR2_REQSEL_Pos) ==
                GPDMA1_REQUEST_SPI2_TX)
                sim_tim_scan_changed();
            return value;
        }
        return value;
    }

    void wake() {
        if (!started) {
            started = true;
            std::thread([this] { engine(); }).detach();
        }
        work_cv.notify_all();
    }

    /* A request line rose. The engine looks at the lines before it sleeps, and a busy engine
     * looks again after its turn: only a sleeping (or not yet started) one needs the lock and a
     * wake-up. The line's store comes before the look at `sleeping` (both sequentially
     * consistent), so the engine either sees the line or is seen asleep. */
    void request_rose() {
        if (sleeping.load() || !started_seen.load()) {
            std::lock_guard<std::recursive_mutex> guard(lock());
            wake();
        }
    }

    /* A channel enabled and not suspended moves items when asked. */
    static bool moving(uint32_t ccr) {
        return (ccr & DMA_CCR_EN) && !(ccr & DMA_CCR_SUSP);
    }

    /* Reads only snapshots (registers and request lines): a run's gate asks it without the lock. */
    bool can_run(uint32_t ch) const {
        const DMA_Channel_TypeDef& c = sim_gpdma1_channel[ch];
        const uint32_t ccr = c.CCR.raw();
        if (!moving(ccr))
            return false;
        const uint32_t ctr2 = c.CTR2.raw();
        if (ctr2 & DMA_CTR2_SWREQ)
            return true;
        return requests[(ctr2 & DMA_CTR2_REQSEL) >> DMA_CTR2_REQSEL_Pos].load();
    }

    int runnable() const {
        for (uint32_t ch = 0; ch < GPDMA1_CHANNEL_COUNT; ch++) {
            if (can_run(ch))
                return (int)ch;
        }
        return -1;
    }

    /* The channel the arbiter serves next: a high-priority one (PRIO 3) first, the lowest
     * numbered of them; else the low-priority ones in turn from the one after the last served,
     * so one whose request never drops (a peripheral that always has room) cannot starve the
     * others. The weights of the low priorities are not modelled: they share equally.
     * On the chip the engine outruns every stream, so their requests drop now and then and the
     * low ones get served. A host too slow for the display's streams (a sanitizer build, a
     * loaded machine) would serve the high ones only: there a low one that has waited
     * kLowWaitBound of real time gets a whole turn (`*whole`). On a host that keeps up it never
     * waits that long. */
    int next_channel(bool* whole) {
        int high = -1, low = -1;
        for (uint32_t ch = 0; ch < GPDMA1_CHANNEL_COUNT && high < 0; ch++) {
            if (can_run(ch) && high_priority(ch))
                high = (int)ch;
        }
        for (uint32_t i = 0; i < GPDMA1_CHANNEL_COUNT && low < 0; i++) {
            const uint32_t ch = (last_low + 1 + i) % GPDMA1_CHANNEL_COUNT;
            if (can_run(ch) && !high_priority(ch))
                low = (int)ch;
        }
        *whole = false;
        if (high >= 0) {
            if (low < 0) {
                low_waiting = false;
                return high;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!low_waiting) {
                low_waiting = true;
                low_waiting_since = now;
            }
            if (now - low_waiting_since < kLowWaitBound)
                return high;
        }
        *whole = high >= 0;
        low_waiting = false;
        if (low >= 0)
            last_low = (uint32_t)low;
        return low;
    }

    static bool high_priority(uint32_t ch) {
        return (sim_gpdma1_channel[ch].CCR.raw() & DMA_CCR_PRIO) == DMA_CCR_PRIO;
    }

    /* Whether an enabled channel served by peripheral request `request` has items left. */
    bool request_has_work(uint32_t request) const {
        for (uint32_t ch = 0; ch < GPDMA1_CHANNEL_COUNT; ch++) {
            const DMA_Channel_TypeDef& c = sim_gpdma1_channel[ch];
            const uint32_t ccr = c.CCR.raw(), ctr2 = c.CTR2.raw();
            if (!moving(ccr) || (ctr2 & DMA_CTR2_SWREQ))
                continue;
            if (((ctr2 & DMA_CTR2_REQSEL) >> DMA_CTR2_REQSEL_Pos) != request)
                continue;
            if ((c.CBR1.raw() & DMA_CBR1_BNDT) != 0 || (c.CLLR.raw() & DMA_CLLR_LA) != 0)
                return true;
        }
        return false;
    }

    /* The channel as the gate of a run of bytes (SimModel::write_run), read without the engine's
     * lock from the registers' snapshots: the run goes on while the channel could take its next
     * item in this turn. */
    struct RunGate final : SimRunGate {
        RunGate(const GpdmaModel* engine, uint32_t ch, bool whole, uint32_t count)
            : engine(engine), ch(ch), whole(whole), count(count) {}
        bool go_on(size_t) const override {
            return engine->can_run(ch) && (whole || !engine->preempted(ch));
        }
        uint32_t left_before(size_t index) const override {
            return count - (uint32_t)index;
        }
        const GpdmaModel* engine;
        uint32_t ch;
        bool whole;
        uint32_t count;
    };

    /* Bytes from memory to one peripheral register: the items the destination's model may take
     * as one run. */
    static bool byte_run(uint32_t ctr1, uint32_t src, uint32_t dst) {
        const uint32_t widths = DMA_CTR1_SDW_LOG2 | DMA_CTR1_DDW_LOG2;
        return (ctr1 & widths) == 0 && (ctr1 & DMA_CTR1_SINC) && !(ctr1 & DMA_CTR1_DINC) &&
               sim_bus_is_register(dst) && !sim_bus_is_register(src);
    }

    /* One turn of channel `ch`: up to kTurnItems data items while it stays runnable and no
     * channel that goes before it waits (unless `whole`: the low-priority share on a slow host),
     * fewer at the end of its block. Each bus access runs outside the engine's lock (a peripheral
     * model raises its request under its own lock), and the channel's registers are read again
     * for every item, so a write of the firmware between two items takes effect at once. Bytes
     * to a peripheral register go as a run its model may take in one step (the LED stream). */
    void turn(uint32_t ch, bool whole) {
        std::unique_lock<std::recursive_mutex> lk(lock());
        /* Every return below holds the lock again: the mark goes before it is let go. */
        struct Turning {
            int& mark;
            Turning(int& mark, uint32_t ch) : mark(mark) {
                mark = (int)ch;
            }
            ~Turning() {
                mark = -1;
            }
        } turning_mark(turning, ch);
        DMA_Channel_TypeDef& c = sim_gpdma1_channel[ch];
        for (uint32_t item = 0; item < kTurnItems;) {
            if (!can_run(ch))
                return;
            const uint32_t bndt = c.CBR1.raw() & DMA_CBR1_BNDT;
            if (bndt == 0) {
                end_of_block(ch);
                return;
            }
            const uint32_t ctr1 = c.CTR1.raw();
            const uint32_t sw = 1u << ((ctr1 & DMA_CTR1_SDW_LOG2) >> DMA_CTR1_SDW_LOG2_Pos);
            const uint32_t dw = 1u << ((ctr1 & DMA_CTR1_DDW_LOG2) >> DMA_CTR1_DDW_LOG2_Pos);
            const uint32_t src = c.CSAR.raw();
            const uint32_t dst = c.CDAR.raw();
            uint32_t done = 1;
            if (byte_run(ctr1, src, dst)) {
                const uint32_t count = bndt < kTurnItems - item ? bndt : kTurnItems - item;
                uint8_t values[kTurnItems];
                dma_read(values, src, count);
                const uint64_t resets = reset_count[ch];
                const RunGate gate(this, ch, whole, bndt);
                lk.unlock();
                done = (uint32_t)sim_bus_write_run(dst, values, count, gate);
                lk.lock();
                /* Reset while the run was under way: its registers start again. */
                if (reset_count[ch] != resets || done == 0)
                    return;
            } else {
                lk.unlock();
                const uint32_t value = sim_bus_read(src, sw);
                sim_bus_write(dst, dw, value);
                lk.lock();
                /* Reset while the item was under way: nothing of it is counted. */
                if (!(c.CCR.raw() & DMA_CCR_EN))
                    return;
            }
            if (items_done(ch, ctr1, src, dst, bndt, done, sw, dw))
                return;
            item += done;
            if (!whole && preempted(ch))
                return;
        }
    }

    /* `done` items of `bndt` left went from `src` to `dst`: the addresses and count move on, the
     * half-transfer flag rises at half the block, the block ends at none left. True when it
     * ended. */
    bool items_done(uint32_t ch, uint32_t ctr1, uint32_t src, uint32_t dst, uint32_t bndt,
                    uint32_t done, uint32_t sw, uint32_t dw) {
        DMA_Channel_TypeDef& c = sim_gpdma1_channel[ch];
        const uint32_t step = sw > dw ? sw : dw;
        if (ctr1 & DMA_CTR1_SINC)
            c.CSAR.set_raw(src + done * sw);
        if (ctr1 & DMA_CTR1_DINC)
            c.CDAR.set_raw(dst + done * dw);
        const uint32_t left = bndt > done * step ? bndt - done * step : 0;
        c.CBR1.set_raw((c.CBR1.raw() & ~DMA_CBR1_BNDT) | left);
        ChannelState& s = state[ch];
        if (!s.half_done && s.block_size && left <= s.block_size / 2) {
            s.half_done = true;
            c.CSR.set_raw(c.CSR.raw() | DMA_CSR_HTF);
        }
        if (left == 0) {
            end_of_block(ch);
            return true;
        }
        update_irq(ch);
        return false;
    }

    /* Up to `count` byte items of channel `ch` moved at once on the caller's thread, as the
     * engine would move them: memory to one peripheral register into `out` (the peripheral's
     * model hands them on itself), or, given `in`, what the peripheral's model took from its
     * register into memory. -1 while the engine has a turn of the channel under way. */
    int move_bytes(uint32_t ch, uint8_t* out, const uint8_t* in, size_t count) {
        std::lock_guard<std::recursive_mutex> guard(lock());
        if (turning == (int)ch)
            return -1;
        DMA_Channel_TypeDef& c = sim_gpdma1_channel[ch];
        size_t moved = 0;
        /* Each pass ends a block or the count; an empty block ends too, so this is bounded. */
        for (size_t pass = 0; moved < count && pass < count + 2; pass++) {
            if (!moving(c.CCR.raw()))
                break;
            const uint32_t bndt = c.CBR1.raw() & DMA_CBR1_BNDT;
            if (bndt == 0) {
                end_of_block(ch);
                continue;
            }
            const uint32_t ctr1 = c.CTR1.raw();
            const uint32_t src = c.CSAR.raw(), dst = c.CDAR.raw();
            if (in ? !byte_run_in(ctr1, src, dst) : !byte_run(ctr1, src, dst))
                break;
            const uint32_t n = bndt < count - moved ? bndt : (uint32_t)(count - moved);
            if (in)
                memcpy((void*)(uintptr_t)dst, in + moved, n);
            else
                dma_read(out + moved, src, n);
            moved += n;
            items_done(ch, ctr1, src, dst, bndt, n, 1, 1);
        }
        return (int)moved;
    }

    /* Bytes from one peripheral register to memory. */
    static bool byte_run_in(uint32_t ctr1, uint32_t src, uint32_t dst) {
        const uint32_t widths = DMA_CTR1_SDW_LOG2 | DMA_CTR1_DDW_LOG2;
        return (ctr1 & widths) == 0 && (ctr1 & DMA_CTR1_DINC) && !(ctr1 & DMA_CTR1_SINC) &&
               sim_bus_is_register(src) && !sim_bus_is_register(dst);
    }

    /* Whether a channel the arbiter puts before `ch` now waits: any high-priority one for a
     * low-priority `ch`, a lower-numbered high-priority one for a high-priority `ch`. The
     * display's streams rely on that order item by item (its data and row-select channels). */
    bool preempted(uint32_t ch) const {
        const uint32_t before = high_priority(ch) ? ch : GPDMA1_CHANNEL_COUNT;
        for (uint32_t other = 0; other < before; other++) {
            if (other != ch && high_priority(other) && can_run(other))
                return true;
        }
        return false;
    }

    /* Block done: the next linked-list item, or idle. */
    void end_of_block(uint32_t ch) {
        DMA_Channel_TypeDef& c = sim_gpdma1_channel[ch];
        c.CSR.set_raw(c.CSR.raw() | DMA_CSR_TCF);
        const uint32_t cllr = c.CLLR.raw();
        if ((cllr & DMA_CLLR_LA) == 0) {
            c.CCR.set_raw(c.CCR.raw() & ~DMA_CCR_EN);
            c.CSR.set_raw(c.CSR.raw() | DMA_CSR_IDLEF);
            update_irq(ch);
            return;
        }
        uint32_t item = (c.CLBAR.raw() & DMA_CLBAR_LBA) | (cllr & DMA_CLLR_LA);
        auto next_word = [&item] {
            const uint32_t word = sim_bus_read(item, 4);
            item += 4;
            return word;
        };
        if (cllr & DMA_CLLR_UT1)
            c.CTR1.set_raw(next_word());
        if (cllr & DMA_CLLR_UT2)
            c.CTR2.set_raw(next_word());
        /* An item that does not load the block size runs the programmed one again. */
        if (cllr & DMA_CLLR_UB1) {
            c.CBR1.set_raw(next_word());
            state[ch].programmed_size = c.CBR1.raw() & DMA_CBR1_BNDT;
        } else {
            c.CBR1.set_raw((c.CBR1.raw() & ~DMA_CBR1_BNDT) | state[ch].programmed_size);
        }
        if (cllr & DMA_CLLR_USA)
            c.CSAR.set_raw(next_word());
        if (cllr & DMA_CLLR_UDA)
            c.CDAR.set_raw(next_word());
        /* Without ULL the link stays: the same item is loaded again (a circular list). */
        if (cllr & DMA_CLLR_ULL)
            c.CLLR.set_raw(next_word());
        state[ch].block_size = c.CBR1.raw() & DMA_CBR1_BNDT;
        state[ch].half_done = false;
        update_irq(ch);
    }

    void engine() {
        pthread_setname_np(pthread_self(), "sim-gpdma");
        for (;;) {
            int ch;
            bool whole;
            {
                std::unique_lock<std::recursive_mutex> lk(lock());
                busy = false;
                idle_cv.notify_all();
                started_seen.store(true);
                sleeping.store(true);
                work_cv.wait(lk, [this] { return !held && runnable() >= 0; });
                sleeping.store(false);
                ch = next_channel(&whole);
                busy = true;
            }
            turn((uint32_t)ch, whole);
        }
    }

    std::atomic<bool> requests[GPDMA1_REQUEST_COUNT] = {};
    ChannelState state[GPDMA1_CHANNEL_COUNT];
    uint64_t reset_count[GPDMA1_CHANNEL_COUNT] = {}; /* channel resets, to spot one during a run */
    bool irq_level[GPDMA1_CHANNEL_COUNT] = {};
    bool started = false;
    std::atomic<bool> started_seen{false}; /* the engine has run: request_rose may skip the lock */
    std::atomic<bool> sleeping{false};     /* the engine waits for work (or is about to) */
    bool busy = false;
    bool held = false; /* a test holds the engine (sim_gpdma_hold) */
    int turning = -1; /* the channel whose turn is under way (its bus access outside the lock) */
    uint32_t last_low = GPDMA1_CHANNEL_COUNT - 1; /* the low-priority channel served last */
    bool low_waiting = false; /* a low-priority channel has waited behind high ones since: */
    std::chrono::steady_clock::time_point low_waiting_since;
    std::condition_variable_any work_cv;
    std::condition_variable_any idle_cv;
};

GpdmaModel& gpdma = *new GpdmaModel;

} // namespace

/* From snapshots of the channels' registers: the peripheral models ask it under their own
 * locks. */
int sim_gpdma_enabled_channel_for(uint32_t request) {
    for (uint32_t ch = 0; ch < GPDMA1_CHANNEL_COUNT; ch++) {
        const DMA_Channel_TypeDef& c = sim_gpdma1_channel[ch];
        if (!(c.CCR.raw() & DMA_CCR_EN))
            continue;
        const uint32_t ctr2 = c.CTR2.raw();
        if (!(ctr2 & DMA_CTR2_SWREQ) &&
            ((ctr2 & DMA_CTR2_REQSEL) >> DMA_CTR2_REQSEL_Pos) == request)
            return (int)ch;
    }
    return -1;
}

void sim_gpdma_set_request(uint32_t request, bool active) {
    if (request >= GPDMA1_REQUEST_COUNT)
        return;
    gpdma.requests[request].store(active);
    if (active)
        gpdma.request_rose();
}

void sim_gpdma_hold(bool held) {
    std::lock_guard<std::recursive_mutex> guard(gpdma.lock());
    gpdma.held = held;
    gpdma.work_cv.notify_all();
}

bool sim_gpdma_wait_idle(uint32_t max_real_ms) {
    std::unique_lock<std::recursive_mutex> lk(gpdma.lock());
    if (!gpdma.started)
        return true;
    return gpdma.idle_cv.wait_for(lk, std::chrono::milliseconds(max_real_ms), [] {
        return !gpdma.busy && gpdma.runnable() < 0;
    });
}

int sim_gpdma_take_bytes(int channel, uint8_t* out, size_t count) {
    if (channel < 0 || channel >= (int)GPDMA1_CHANNEL_COUNT)
        return 0;
    return gpdma.move_bytes((uint32_t)channel, out, nullptr, count);
}

int sim_gpdma_put_bytes(int channel, const uint8_t* in, size_t count) {
    if (channel < 0 || channel >= (int)GPDMA1_CHANNEL_COUNT)
        return 0;
    return gpdma.move_bytes((uint32_t)channel, nullptr, in, count);
}

bool sim_gpdma_request_has_work(uint32_t request) {
    if (request >= GPDMA1_REQUEST_COUNT)
        return false;
    std::lock_guard<std::recursive_mutex> guard(gpdma.lock());
    return gpdma.request_has_work(request);
}
