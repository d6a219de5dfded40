/* SPI2 as a transmit-only master feeding the row-select shift register. A frame written to TXDR
 * while the peripheral runs is shifted out at once and handed to the listener. With transmit DMA
 * on, the request line is high while the FIFO has room; when the serving channel waits for a
 * trigger (GPDMA1 trigger input 46, TIM5's update), the request rises once per trigger, so one
 * byte moves per trigger and carries the trigger's time. */

#include "sim_buses_i.h"
#include "sim_chip.h"
#include "sim_chip_i.h"
#include "sim_scan_i.h"
#include "sim_spi2.h"
#include "stm32u5xx.h"

#include <chrono>
#include <condition_variable>
#include <deque>

SPI_TypeDef sim_spi2;

namespace {

const uint32_t kGateMask = 1u << 14; /* APB1ENR1 */

bool channel_waits_for_trigger(int channel) {
    if (channel < 0)
        return false;
    const uint32_t ctr2 = sim_gpdma1_channel[channel].CTR2.raw();
    return (ctr2 & DMA_CTR2_TRIGPOL) != 0 &&
           ((ctr2 & DMA_CTR2_TRIGSEL) >> DMA_CTR2_TRIGSEL_Pos) == GPDMA1_TRIGGER_TIM5_TRGO;
}

class Spi2Model : public SimModel {
  public:
    Spi2Model() {
        sim_bind_registers(&sim_spi2, this);
        sim_bus_register(&sim_spi2, sizeof(sim_spi2));
        reset_state();
    }

    bool clocked() const {
        return sim_gate_on(sim_rcc.APB1ENR1, sim_rcc.APB1RSTR1, kGateMask);
    }

    bool running() const {
        const uint32_t cr1 = sim_spi2.CR1.raw();
        return (cr1 & SPI_CR1_SPE) && (cr1 & SPI_CR1_CSTART) &&
               (sim_spi2.CFG2.raw() & SPI_CFG2_MASTER);
    }

    void reset_state() {
        SimReg* reg = reinterpret_cast<SimReg*>(&sim_spi2);
        for (size_t i = 0; i < sizeof(sim_spi2) / sizeof(SimReg); i++)
            reg[i].set_raw(0);
        sim_spi2.CFG1.set_raw(0x00070007u);
        sim_spi2.CRCPOLY.set_raw(0x107u);
        triggers.clear();
        set_request(false);
        cv.notify_all();
    }

    /* The enabled channel on our request; the last one found is checked first. Runs for every
     * row byte and trigger, so it reads snapshots of the engine's registers, not locked loads. */
    int serving_channel() {
        if (cached_channel >= 0) {
            const DMA_Channel_TypeDef& c = sim_gpdma1_channel[cached_channel];
            const uint32_t ctr2 = c.CTR2.raw();
            if ((c.CCR.raw() & DMA_CCR_EN) && !(ctr2 & DMA_CTR2_SWREQ) &&
                ((ctr2 & DMA_CTR2_REQSEL) >> DMA_CTR2_REQSEL_Pos) == GPDMA1_REQUEST_SPI2_TX)
                return cached_channel;
        }
        cached_channel = sim_gpdma_enabled_channel_for(GPDMA1_REQUEST_SPI2_TX);
        return cached_channel;
    }

    void set_request(bool active) {
        if (active == request)
            return;
        request = active;
        sim_gpdma_set_request(GPDMA1_REQUEST_SPI2_TX, active);
    }

    void update_request() {
        const bool dma = running() && (sim_spi2.CFG1.raw() & SPI_CFG1_TXDMAEN);
        if (!dma) {
            set_request(false);
            return;
        }
        /* A channel enabled after this point is seen at the next trigger or access. */
        const int channel = serving_channel();
        if (channel < 0 || channel_waits_for_trigger(channel))
            set_request(!triggers.empty());
        else
            set_request(true);
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (!clocked()) {
            reset_state();
            return 0;
        }
        if (&reg == &sim_spi2.SR) {
            update_request();
            return (sim_spi2.CR1.raw() & SPI_CR1_SPE) ? (stored | SPI_SR_TXP | SPI_SR_TXC)
                                                      : (stored & ~(SPI_SR_TXP | SPI_SR_TXC));
        }
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (!clocked()) {
            reset_state();
            return 0;
        }
        if (&reg == &sim_spi2.CR1) {
            if (!(value & SPI_CR1_SPE))
                value &= ~SPI_CR1_CSTART;
            sim_spi2.CR1.set_raw(value);
            update_request();
            return value;
        }
        if (&reg == &sim_spi2.CFG1 || &reg == &sim_spi2.CFG2) {
            if (sim_spi2.CR1.raw() & SPI_CR1_SPE)
                return old;
            reg.set_raw(value);
            update_request();
            return value;
        }
        if (&reg == &sim_spi2.SR)
            return old;
        if (&reg == &sim_spi2.IFCR) {
            sim_spi2.SR.set_raw(sim_spi2.SR.raw() & ~value);
            return 0;
        }
        if (&reg == &sim_spi2.TXDR) {
            if (!running())
                return old;
            return transmit((uint8_t)value);
        }
        return value;
    }

    /* One frame shifted out at `time`. */
    void shift_out(uint8_t value, uint64_t time) {
        shift_out_all(&value, &time, 1);
    }

    /* Frames shifted out one after another at their times, the last one left in TXDR. */
    void shift_out_all(const uint8_t* values, const uint64_t* times, size_t count) {
        if (!count)
            return;
        sim_spi2.TXDR.set_raw(values[count - 1]);
        frames += count;
        if (listener)
            listener(listener_context, values, times, count);
        if ((sim_spi2.CFG2.raw() & SPI_CFG2_COMM) == 0)
            sim_spi2.SR.set_raw(sim_spi2.SR.raw() | SPI_SR_OVR);
    }

    /* One frame out of TXDR, at the time of the trigger it waited for if any. */
    uint32_t transmit(uint8_t value) {
        uint64_t time = sim_now_ns();
        const int channel = serving_channel();
        if (!triggers.empty() && channel_waits_for_trigger(channel)) {
            time = triggers.front();
            triggers.pop_front();
        }
        shift_out(value, time);
        update_request();
        /* The timer waits until its triggers are used up: one wake-up for the batch. */
        if (triggers.empty() || !channel_waits_for_trigger(channel))
            cv.notify_all();
        return value;
    }

    /* Row bytes from a DMA run that waits for triggers: one per waiting trigger, as long as the
     * channel may go on, under one step of the lock (a millisecond's scan lines in a turn or two
     * of the engine instead of one turn each). Anything else goes item by item. */
    size_t write_run(SimReg& reg, const uint8_t* values, size_t count, const SimRunGate& gate) override {
        {
            std::lock_guard<std::recursive_mutex> guard(lock());
            if (&reg == &sim_spi2.TXDR && count && clocked() && running() && !triggers.empty() &&
                channel_waits_for_trigger(serving_channel())) {
                size_t done = 0;
                do {
                    sim_spi2.TXDR.set_raw(transmit(values[done]));
                    done++;
                } while (done < count && !triggers.empty() && gate.go_on(done));
                return done;
            }
        }
        return SimModel::write_run(reg, values, count, gate);
    }

    /* See sim_spi2_dma_triggers_at_once. The engine's lock is taken under ours, as a request
     * change does. */
    bool triggers_at_once(const uint64_t* times_ns, size_t count) {
        if (!clocked())
            return true;
        const int channel = serving_channel();
        if (!channel_waits_for_trigger(channel))
            return true; /* nothing takes them: lost, as one at a time */
        const bool dma = running() && (sim_spi2.CFG1.raw() & SPI_CFG1_TXDMAEN);
        if (!dma || !triggers.empty())
            return false;
        uint8_t bytes[256];
        size_t done = 0;
        while (done < count) {
            const size_t want = count - done < sizeof(bytes) ? count - done : sizeof(bytes);
            const int taken = sim_gpdma_take_bytes(channel, bytes, want);
            if (taken < 0 && done == 0)
                return false;
            if (taken <= 0)
                break;
            shift_out_all(bytes, times_ns + done, (size_t)taken);
            done += (size_t)taken;
            if ((size_t)taken < want)
                break;
        }
        /* A channel that stopped part way (disabled, suspended) leaves the rest waiting, as
         * one at a time. */
        for (; done < count; done++)
            trigger(times_ns[done]);
        update_request();
        return true;
    }

    void trigger(uint64_t time_ns) {
        if (!clocked())
            return;
        const int channel = serving_channel();
        if (!channel_waits_for_trigger(channel))
            return;
        /* A trigger while the previous one still waits is lost (the channel's trigger overrun). */
        if (triggers.size() >= 256)
            return;
        triggers.push_back(time_ns);
        update_request();
    }

    SimSpi2Listener listener = nullptr;
    void* listener_context = nullptr;
    std::deque<uint64_t> triggers;
    int cached_channel = -1;
    bool request = false;
    uint64_t frames = 0;
    std::condition_variable_any cv;
};

Spi2Model& model = *new Spi2Model;

} // namespace

void sim_spi2_dma_triggers(const uint64_t* times_ns, size_t count) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    for (size_t i = 0; i < count; i++)
        model.trigger(times_ns[i]);
}

bool sim_spi2_dma_triggers_at_once(const uint64_t* times_ns, size_t count) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.triggers_at_once(times_ns, count);
}

void sim_spi2_wait_triggers(uint32_t max_real_ms) {
    std::unique_lock<std::recursive_mutex> lk(model.lock());
    model.cv.wait_for(lk, std::chrono::milliseconds(max_real_ms), [] {
        if (model.triggers.empty())
            return true;
        const int channel = model.serving_channel();
        return !channel_waits_for_trigger(channel);
    });
}

void sim_spi2_set_listener(SimSpi2Listener listener, void* context) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.listener = listener;
    model.listener_context = context;
}

uint64_t sim_spi2_frame_count(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.frames;
}
