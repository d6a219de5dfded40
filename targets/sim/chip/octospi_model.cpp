/* OCTOSPI1 in indirect-write mode with its I/O manager, as the LED drivers' serial link: each
 * byte written to DR while the peripheral runs with port 1's clock enabled is clocked out on two
 * lines (4 serial clocks per byte) and handed to the attached device. The FIFO drains at the
 * serial clock (kernel clock / (prescaler + 1)); the DMA request drops while the FIFO is full, so
 * a transfer takes its serial time. A DMA run of bytes to DR is taken under one step of the lock.
 * Without its clock the peripheral answers zeros and forgets its state. */

#include <pthread.h>
#include "sim_buses_i.h"
#include "sim_chip.h"
#include "sim_chip_i.h"
#include "sim_octospi.h"
#include "sim_scan_i.h"
#include "stm32u5xx.h"

#include <chrono>
#include <condition_variable>
#include <thread>

OCTOSPI_TypeDef sim_octospi1;
OCTOSPIM_TypeDef sim_octospim;

namespace {

const uint32_t kOctospi1Gate = 1u << 4;  /* AHB2ENR2 */
const uint32_t kOctospimGate = 1u << 21; /* AHB2ENR1 */
const uint32_t kFifoBytes = 32;
/* The longest the line may lag the fine clock and still be caught up for a byte that is not the
 * feeding channel's next item (a host under a sanitizer or heavy load lags by milliseconds; a
 * longer gap is a pause). */
const uint64_t kCatchUpNs = 20000000;

class OctospiModel : public SimModel {
  public:
    OctospiModel() {
        sim_bind_registers(&sim_octospi1, this);
        sim_bind_registers(&sim_octospim, this);
        sim_bus_register(&sim_octospi1, sizeof(sim_octospi1));
        reset_state();
    }

    bool clocked() const {
        return sim_gate_on(sim_rcc.AHB2ENR2, sim_rcc.AHB2RSTR2, kOctospi1Gate);
    }
    bool manager_clocked() const {
        return sim_gate_on(sim_rcc.AHB2ENR1, sim_rcc.AHB2RSTR1, kOctospimGate);
    }

    void reset_state() {
        SimReg* reg = reinterpret_cast<SimReg*>(&sim_octospi1);
        for (size_t i = 0; i < sizeof(sim_octospi1) / sizeof(SimReg); i++)
            reg[i].set_raw(0);
        serial_end_ns = 0;
        set_request(false);
    }

    void reset_manager() {
        sim_octospim.CR.set_raw(0);
        for (auto& pcr : sim_octospim.PCR)
            pcr.set_raw(0);
    }

    bool writing() const {
        const uint32_t cr = sim_octospi1.CR.raw();
        return (cr & OCTOSPI_CR_EN) &&
               ((cr & OCTOSPI_CR_FMODE) >> OCTOSPI_CR_FMODE_Pos) == OCTOSPI_FMODE_INDIRECT_WRITE &&
               ((sim_octospi1.CCR.raw() & OCTOSPI_CCR_DMODE) >> OCTOSPI_CCR_DMODE_Pos) != 0;
    }

    bool port_clock_on() const {
        return manager_clocked() && (sim_octospim.PCR[0].raw() & OCTOSPIM_PCR_CLKEN);
    }

    uint32_t clock_hz() const {
        return clocked() ? running_hz() : 0;
    }

    /* The serial clock once the peripheral's own clock is known to run (every byte looks here;
     * the clock tree is asked once per register access, not again). */
    uint32_t running_hz() const {
        if (!(sim_octospi1.CR.raw() & OCTOSPI_CR_EN))
            return 0;
        const uint32_t prescaler = sim_octospi1.DCR2.raw() & OCTOSPI_DCR2_PRESCALER;
        return sim_rcc_core_clock_hz() / (prescaler + 1);
    }

    /* Serial clocks per byte: 8 bits over the data lines in use. */
    uint32_t clocks_per_byte() const {
        switch ((sim_octospi1.CCR.raw() & OCTOSPI_CCR_DMODE) >> OCTOSPI_CCR_DMODE_Pos) {
        case 1:
            return 8;
        case 2:
            return 4;
        case 3:
            return 2;
        default:
            return 1;
        }
    }

    uint64_t byte_ns() const {
        return byte_ns_at(clock_hz());
    }

    uint64_t byte_ns_at(uint32_t hz) const {
        return hz ? (uint64_t)clocks_per_byte() * 1000000000ull / hz : 0;
    }

    uint32_t fifo_level(uint64_t now) const {
        return fifo_level_at(now, byte_ns());
    }

    uint32_t fifo_level_at(uint64_t now, uint64_t ns) const {
        if (!ns || serial_end_ns <= now)
            return 0;
        return (uint32_t)((serial_end_ns - now + ns - 1) / ns);
    }

    void set_request(bool active) {
        if (active == request)
            return;
        request = active;
        sim_gpdma_set_request(GPDMA1_REQUEST_OCTOSPI1, active);
    }

    void update_request(uint64_t now) {
        update_request_at(now, byte_ns());
    }

    void update_request_at(uint64_t now, uint64_t ns) {
        update_request_for(dma_on(), now, ns);
    }

    bool dma_on() const {
        return (sim_octospi1.CR.raw() & OCTOSPI_CR_DMAEN) && writing();
    }

    /* The FIFO holds kFifoBytes or more (its level without the division). */
    bool fifo_full_at(uint64_t now, uint64_t ns) const {
        return ns && serial_end_ns > now && serial_end_ns - now > (uint64_t)(kFifoBytes - 1) * ns;
    }

    void update_request_for(bool dma, uint64_t now, uint64_t ns) {
        const bool room = !fifo_full_at(now, ns);
        set_request(dma && room);
        if (dma && !room)
            start_pacer();
    }

    void start_pacer() {
        /* A pacer already wanted is not waiting on the condition (it waits, under our lock, only
         * while not wanted) and looks at the FIFO again by itself. */
        if (pacer_wanted)
            return;
        pacer_wanted = true;
        if (!pacer_started) {
            pacer_started = true;
            std::thread([this] { pacer(); }).detach();
        }
        pacer_cv.notify_all();
    }

    /* Raises the request again once the FIFO has drained to half. */
    void pacer() {
        pthread_setname_np(pthread_self(), "sim-octospi");
        std::unique_lock<std::recursive_mutex> lk(lock());
        for (;;) {
            pacer_cv.wait(lk, [this] { return pacer_wanted; });
            const uint64_t now = sim_now_ns();
            if (!clocked() || fifo_level(now) <= kFifoBytes / 2) {
                pacer_wanted = false;
                if (clocked())
                    update_request(now);
                continue;
            }
            lk.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            lk.lock();
        }
    }

    /* The enabled channel on our request, the last one found checked first. Runs for every byte,
     * so it reads snapshots of the engine's registers, not locked loads. */
    int feeding_channel() {
        if (cached_channel >= 0) {
            const DMA_Channel_TypeDef& c = sim_gpdma1_channel[cached_channel];
            const uint32_t ctr2 = c.CTR2.raw();
            if ((c.CCR.raw() & DMA_CCR_EN) && !(ctr2 & DMA_CTR2_SWREQ) &&
                ((ctr2 & DMA_CTR2_REQSEL) >> DMA_CTR2_REQSEL_Pos) == GPDMA1_REQUEST_OCTOSPI1)
                return cached_channel;
        }
        cached_channel = sim_gpdma_enabled_channel_for(GPDMA1_REQUEST_OCTOSPI1);
        return cached_channel;
    }

    /* Bytes written to DR one after another while the peripheral is clocked and writing: by a
     * DMA run (`gate`: its channel, which says when to stop and how many items it has left) or
     * one by the firmware or a single item (no gate). They go to the listener in stretches of
     * bytes that follow one another on the line. Answers how many were taken. */
    size_t accept(const uint8_t* values, size_t count, const SimRunGate* gate) {
        uint64_t now = sim_now_ns();
        const uint32_t hz = running_hz();
        const uint64_t ns = byte_ns_at(hz);
        /* The configuration changes only under our lock, held here: read once for the run. */
        const uint32_t clocks_each = clocks_per_byte();
        const bool dma = dma_on();
        size_t done = 0, stretch = 0;
        bool stretch_after_idle = false;
        uint64_t stretch_end_ns = 0;
        for (; done < count; done++) {
            if (done > 0 && !gate->go_on(done))
                break;
            uint32_t left = 0;
            bool fed = gate != nullptr;
            if (gate) {
                left = gate->left_before(done);
            } else {
                const int channel = feeding_channel();
                fed = channel >= 0;
                if (fed)
                    left = sim_gpdma1_channel[channel].CBR1.raw() & DMA_CBR1_BNDT;
            }
            const bool after_idle = !transfer_running;
            /* This byte is the last of its transfer when the channel has no more after it. */
            transfer_running = fed && left > 1;
            /* A byte of a transfer under way follows the one before on the line, even when the
             * host was late to refill the FIFO: on the chip the engine keeps the FIFO fed, so the
             * transfer takes its serial time, and one turn of the host takes the bytes the FIFO
             * would have taken meanwhile. The channel's next item follows however late the host
             * is (a sanitizer build under load moves the bytes slower than the line would); any
             * other byte only up to kCatchUpNs back. */
            const bool next_item = gate && serial_end_ns && left + 1 == last_item_left;
            if (gate)
                last_item_left = left;
            const bool follows = !after_idle && (next_item || serial_end_ns + kCatchUpNs >= now);
            const uint64_t end_ns = (follows || serial_end_ns > now ? serial_end_ns : now) + ns;
            if (done > stretch && (after_idle || end_ns != serial_end_ns + ns)) {
                hand_over(values + stretch, done - stretch, stretch_after_idle, stretch_end_ns, ns, hz);
                stretch = done;
            }
            if (done == stretch) {
                stretch_after_idle = after_idle;
                stretch_end_ns = end_ns;
            }
            serial_end_ns = end_ns;
            clocks += clocks_each;
            bytes++;
            /* A FIFO that looks full by the run's clock may have drained meanwhile. */
            if (fifo_full_at(now, ns))
                now = sim_now_ns();
            update_request_for(dma, now, ns);
        }
        hand_over(values + stretch, done - stretch, stretch_after_idle, stretch_end_ns, ns, hz);
        return done;
    }

    void hand_over(const uint8_t* values, size_t count, bool after_idle, uint64_t first_end_ns,
                   uint64_t ns, uint32_t hz) {
        if (listener && count)
            listener(listener_context, values, count, after_idle, first_end_ns, ns, hz, bytes);
    }

    bool takes_bytes() const {
        return writing() && port_clock_on();
    }

    size_t write_run(SimReg& reg, const uint8_t* values, size_t count, const SimRunGate& gate) override {
        {
            std::lock_guard<std::recursive_mutex> guard(lock());
            if (&reg == &sim_octospi1.DR && clocked() && takes_bytes() && count)
                return accept(values, count, &gate);
        }
        return SimModel::write_run(reg, values, count, gate);
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (&reg >= &sim_octospim.CR && &reg <= &sim_octospim.PCR[7]) {
            if (!manager_clocked()) {
                reset_manager();
                return 0;
            }
            return stored;
        }
        if (!clocked()) {
            reset_state();
            return 0;
        }
        if (&reg == &sim_octospi1.SR) {
            const uint32_t level = fifo_level(sim_now_ns());
            uint32_t value = (level << OCTOSPI_SR_FLEVEL_Pos) & OCTOSPI_SR_FLEVEL;
            if (level)
                value |= OCTOSPI_SR_BUSY;
            const uint32_t threshold =
                ((sim_octospi1.CR.raw() & OCTOSPI_CR_FTHRES) >> OCTOSPI_CR_FTHRES_Pos) + 1;
            if (writing() && kFifoBytes - level >= threshold)
                value |= OCTOSPI_SR_FTF;
            return value;
        }
        if (&reg == &sim_octospi1.DR)
            return 0;
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (&reg >= &sim_octospim.CR && &reg <= &sim_octospim.PCR[7]) {
            if (!manager_clocked()) {
                reset_manager();
                return 0;
            }
            return value;
        }
        if (!clocked()) {
            reset_state();
            return 0;
        }
        if (&reg == &sim_octospi1.SR)
            return old;
        if (&reg == &sim_octospi1.FCR)
            return 0;
        if (&reg == &sim_octospi1.DR) {
            const uint8_t byte = (uint8_t)value;
            if (takes_bytes())
                accept(&byte, 1, nullptr);
            else
                dropped++;
            return 0;
        }
        if (&reg == &sim_octospi1.CR) {
            sim_octospi1.CR.set_raw(value & ~OCTOSPI_CR_ABORT);
            if (value & OCTOSPI_CR_ABORT)
                serial_end_ns = 0;
            if (!(value & OCTOSPI_CR_EN))
                transfer_running = false;
            update_request(sim_now_ns());
            return value & ~OCTOSPI_CR_ABORT;
        }
        /* Configuration is taken only while the peripheral is off. */
        if (&reg != &sim_octospi1.AR && (sim_octospi1.CR.raw() & OCTOSPI_CR_EN))
            return old;
        return value;
    }

    SimOctospiListener listener = nullptr;
    void* listener_context = nullptr;
    uint64_t serial_end_ns = 0;
    uint64_t clocks = 0;
    uint64_t bytes = 0;
    uint64_t dropped = 0;
    bool transfer_running = false;
    /* Items the feeding channel had left before the last byte a DMA run brought. */
    uint32_t last_item_left = 0;
    int cached_channel = -1;
    bool request = false;
    bool pacer_started = false;
    bool pacer_wanted = false;
    std::condition_variable_any pacer_cv;
};

OctospiModel& model = *new OctospiModel;

} // namespace

void sim_octospi_set_listener(SimOctospiListener listener, void* context) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.listener = listener;
    model.listener_context = context;
}

bool sim_octospi_idle_after(uint64_t* bytes) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    if (bytes)
        *bytes = model.bytes;
    if (!model.transfer_running)
        return true;
    /* A transfer that lost its channel (reset or disabled) ends the stream too. */
    return model.feeding_channel() < 0;
}

bool sim_octospi_idle(void) {
    return sim_octospi_idle_after(nullptr);
}

uint32_t sim_octospi_clock_hz(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.clock_hz();
}

uint64_t sim_octospi_clock_count(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.clocks;
}
