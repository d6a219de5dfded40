/* UCPD1: the USB Type-C and Power Delivery interface as a sink. The CC wires come from a far end
 * (the power source model): line states for the Type-C detectors, frames and hard resets for the
 * receiver. Transmissions take their bytes from TXDR (GPDMA1 request 90), receptions hand them to
 * RXDR (request 91). The hardware appends and checks the CRC-32: the far end sees whole frames
 * with their CRC, the firmware only payloads and RXERR. Frames move at once (no bit timing); a
 * receiver that is not read in time overruns. */

#include <pthread.h>
#include "sim_chip.h"
#include "sim_buses_i.h"
#include "sim_chip_i.h"
#include "sim_ucpd.h"
#include "stm32u5xx.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

// Firmware register accesses and calls from a far end both act on one register block and one model
// object. A CR write starts a message, TXDR writes fill it, and a background thread completes it
// and passes the frame to the far end's callbacks. In the other direction the caller's own thread
// feeds a frame in byte by byte, pausing for the reader. Both paths meet in the SR flags, from
// which update_lines derives the interrupt and DMA request levels, so it must follow changes to
// flags, masks or enables. Waits and callbacks run with the model's lock released.
UCPD_TypeDef sim_ucpd1;

namespace {

constexpr uint32_t kGateMask = 1u << 23; /* APB1ENR2 UCPD1EN */
// Wire states are 0 to 3, so this value matches none of them and forces an event at the next
// sample.
constexpr uint8_t kUnknown = 0xFF;
// Stored SR bits outside this mask neither show in a read nor raise the interrupt. The line states
// are not stored in SR; on_read merges them in from sampled.
constexpr uint32_t kFlagMask = 0x1FFF7Fu; /* SR event bits (without the line states) */
// Upper bound, in host time, on each wait for the DMA engine or the interrupt, so firmware that
// never reads cannot hang the far end for good.
constexpr uint32_t kMaxRealWaitMs = 500;

/* RX_ORDSETR type and RXORDSETEN bit of an ordered set; false when the chip does not know it. */
bool ordered_set_type(uint32_t ordset, uint32_t* type, uint32_t* enable) {
    // Hard reset has no row here because it carries no payload and comes in through
    // receive_hard_reset instead. On a miss the two outputs are left untouched.
    static const struct {
        uint32_t ordset, type, enable;
    } table[] = {
        {UCPD_ORDSET_SOP, UCPD_RX_ORDSET_SOP, UCPD_RXORDSETEN_SOP},
        {UCPD_ORDSET_SOP1, UCPD_RX_ORDSET_SOP1, UCPD_RXORDSETEN_SOP1},
        {UCPD_ORDSET_SOP2, UCPD_RX_ORDSET_SOP2, UCPD_RXORDSETEN_SOP2},
        {UCPD_ORDSET_SOP1_DEBUG, UCPD_RX_ORDSET_SOP1_DEBUG, UCPD_RXORDSETEN_SOP1_DEBUG},
        {UCPD_ORDSET_SOP2_DEBUG, UCPD_RX_ORDSET_SOP2_DEBUG, UCPD_RXORDSETEN_SOP2_DEBUG},
        {UCPD_ORDSET_CABLE_RESET, UCPD_RX_ORDSET_CABLE_RESET, UCPD_RXORDSETEN_CABLERST},
    };
    for (const auto& row : table) {
        if (row.ordset == ordset) {
            *type = row.type;
            *enable = row.enable;
            return true;
        }
    }
    return false;
}

class UcpdModel : public SimModel {
  public:
    UcpdModel() {
        sim_bind_registers(&sim_ucpd1, this);
        sim_bus_register(&sim_ucpd1, sizeof(sim_ucpd1));
        sim_bus_gate_listener_add(gate_changed);
    }

    static void gate_changed();

    /* ---- state, under lock() ---- */
    uint8_t wire[2] = {0, 0};
    // What SR shows. It keeps its last value while a detector is off, even if the wire moves.
    uint8_t sampled[2] = {0, 0};
    // The state that last raised an event, per line; kUnknown makes the next sample raise one even
    // for an open wire at 0.
    uint8_t reported[2] = {kUnknown, kUnknown};
    bool clocked = false;

    // Set from TXSEND until the completer finishes the message, so it is still true while
    // tx_completing is; a TXSEND in that window is ignored.
    bool tx_active = false;
    bool tx_completing = false;
    bool completer_started = false;
    // Covers the completer's pass from picking up a message until the far end's callback has
    // returned; sim_ucpd_wait_idle relies on it.
    bool flushing = false;
    std::condition_variable_any completer_cv;
    uint32_t tx_size = 0;
    uint32_t tx_ordset = 0;
    std::vector<uint8_t> tx_bytes;
    bool rx_active = false;

    bool irq_level = false;
    bool tx_request = false;
    bool rx_request = false;

    /* Notifications to the far end, handed over outside the lock. */
    std::vector<std::vector<uint8_t>> out_frames;
    // Runs parallel to out_frames: entry i is the ordered set of frame i, so both must be pushed
    // and swapped together.
    std::vector<uint32_t> out_ordsets;
    uint32_t out_hard_resets = 0;

    const SimUcpdFarEnd* far_end = nullptr;
    void* far_end_context = nullptr;
    SimUcpdStats stats{};

    UCPD_TypeDef& r = sim_ucpd1;

    bool enabled() const {
        return clocked && (r.CFG1.raw() & UCPD_CFG1_UCPDEN);
    }

    /* The CC line the PHY is set to. */
    unsigned phy_line() const {
        return (r.CR.raw() & UCPD_CR_PHYCCSEL) ? 1u : 0u;
    }

    /* A far end is on the selected wire. */
    bool wire_connected() const {
        return wire[phy_line()] != 0;
    }

    bool detector_on(unsigned line) const {
        const uint32_t cr = r.CR.raw();
        const uint32_t enable = line == 0 ? UCPD_CR_CCENABLE_CC1 : UCPD_CR_CCENABLE_CC2;
        const uint32_t disable = line == 0 ? UCPD_CR_CC1TCDIS : UCPD_CR_CC2TCDIS;
        return enabled() && (cr & UCPD_CR_ANAMODE) && (cr & enable) && !(cr & disable);
    }

    void set_flags(uint32_t bits) {
        r.SR.set_raw(r.SR.raw() | bits);
    }

    /* Detectors that run sample their wire; a change since the last event raises one. */
    void sample_cc() {
        // With wire[0] going from 1 to 2 while the detector runs, reported[0] differs and
        // TYPECEVT1 is set once. If the wire goes 1, 2, 1 while the detector is off, nothing is
        // raised, since only the state at sampling time is compared.
        for (unsigned line = 0; line < 2; line++) {
            if (!detector_on(line))
                continue;
            sampled[line] = wire[line];
            if (reported[line] != wire[line]) {
                reported[line] = wire[line];
                set_flags(line == 0 ? UCPD_SR_TYPECEVT1 : UCPD_SR_TYPECEVT2);
            }
        }
    }

    // The lines are levels, recomputed from scratch, and the NVIC and DMA models are told only
    // when one changes. A line stays up until its flag, mask or enable goes away.
    void update_lines() {
        const uint32_t flags = r.SR.raw() & kFlagMask;
        const bool level = enabled() && (flags & r.IMR.raw()) != 0;
        if (level != irq_level) {
            irq_level = level;
            sim_nvic_set_line(UCPD1_IRQn, level);
        }
        const uint32_t cfg1 = r.CFG1.raw();
        const bool txr = enabled() && (cfg1 & UCPD_CFG1_TXDMAEN) && (flags & UCPD_SR_TXIS);
        if (txr != tx_request) {
            tx_request = txr;
            sim_gpdma_set_request(GPDMA1_REQUEST_UCPD1_TX, txr);
        }
        const bool rxr = enabled() && (cfg1 & UCPD_CFG1_RXDMAEN) && (flags & UCPD_SR_RXNE);
        if (rxr != rx_request) {
            rx_request = rxr;
            sim_gpdma_set_request(GPDMA1_REQUEST_UCPD1_RX, rxr);
        }
    }

    /* Off, or out of its clock: every register and transfer back to reset. */
    void reset_state() {
        // Raw writes bypass on_write, so clearing a register here triggers none of its side
        // effects. The wire states, statistics, far end and queued notifications survive.
        SimReg* reg = reinterpret_cast<SimReg*>(&sim_ucpd1);
        for (size_t i = 0; i < sizeof(sim_ucpd1) / sizeof(SimReg); i++)
            reg[i].set_raw(0);
        stop_transfers();
        reported[0] = reported[1] = kUnknown;
        sampled[0] = sampled[1] = 0;
        // CFG1 is 0 by now, so enabled() is false and this drops the interrupt and both DMA
        // requests.
        update_lines();
    }

    // Clearing rx_active is also how a receive() running on another thread learns that its frame
    // was cut off. The completer likewise finds tx_completing false and sends nothing.
    void stop_transfers() {
        tx_active = false;
        tx_completing = false;
        tx_bytes.clear();
        rx_active = false;
        r.SR.set_raw(r.SR.raw() & ~(UCPD_SR_TXIS | UCPD_SR_RXNE));
    }

    void start_transmit() {
        if (rx_active) {
            /* A message is arriving: the chip refuses to talk over it. */
            stats.frames_discarded++;
            set_flags(UCPD_SR_TXMSGDISC);
            return;
        }
        if (tx_active)
            return;
        // Size and ordered set are latched here, so later writes to their registers do not affect
        // the message under way. With a size of 2, TXIS stays up for the first TXDR byte and falls
        // with the second; with 0 no byte is requested and the frame is only its CRC.
        tx_active = true;
        tx_size = r.TX_PAYSZR.raw() & UCPD_TX_PAYSZR_TXPAYSZ;
        tx_ordset = r.TX_ORDSETR.raw() & 0xFFFFFu;
        tx_bytes.clear();
        if (tx_size == 0)
            end_of_data();
        else
            set_flags(UCPD_SR_TXIS);
    }

    /* The last byte is in: the frame goes out with its CRC and end of packet, and the message
     * counts as sent only after that (the completer thread, once the DMA engine is done with
     * its last beat). */
    void end_of_data() {
        r.SR.set_raw(r.SR.raw() & ~UCPD_SR_TXIS);
        tx_completing = true;
        start_completer();
        completer_cv.notify_all();
    }

    // One thread serves the model for the whole run. It is detached and holds this, which is why
    // the model is never destroyed.
    void start_completer() {
        if (completer_started)
            return;
        completer_started = true;
        std::thread([this] { completer(); }).detach();
    }

    void completer() {
        pthread_setname_np(pthread_self(), "sim-ucpd");
        for (;;) {
            {
                std::unique_lock<std::recursive_mutex> lk(lock());
                completer_cv.wait(lk, [this] { return tx_completing; });
                // Set under the same lock that saw tx_completing, so a waiter never finds both
                // false while the frame is still on its way to the callback.
                flushing = true;
            }
            // Waits without the lock, because the DMA engine needs the model to finish its last
            // beat.
            sim_gpdma_wait_idle(kMaxRealWaitMs);
            {
                std::lock_guard<std::recursive_mutex> guard(lock());
                // A hard reset or a disable during the wait may have cancelled the message, so the
                // flag is checked again.
                if (tx_completing) {
                    tx_completing = false;
                    if (tx_active)
                        finish_transmit();
                    update_lines();
                }
            }
            flush_far_end();
            std::lock_guard<std::recursive_mutex> guard(lock());
            flushing = false;
            completer_cv.notify_all();
        }
    }

    void finish_transmit() {
        tx_active = false;
        r.SR.set_raw(r.SR.raw() & ~UCPD_SR_TXIS);
        stats.frames_sent++;
        set_flags(UCPD_SR_TXMSGSENT);
        // With nobody on the wire the message still counts as sent and raises TXMSGSENT, but no
        // frame is queued.
        if (!wire_connected())
            return;
        std::vector<uint8_t> frame = tx_bytes;
        const uint32_t crc = sim_ucpd_crc32(frame.data(), frame.size());
        // Low byte first: a CRC of 0xCBF43926 is appended as 26 39 F4 CB, the order in which
        // receive() puts it back together.
        for (int i = 0; i < 4; i++)
            frame.push_back((uint8_t)(crc >> (8 * i)));
        out_frames.push_back(std::move(frame));
        out_ordsets.push_back(tx_ordset);
    }

    void send_hard_reset() {
        // A hard reset overrides a message in progress, even one whose bytes are all in, and
        // reports it as aborted rather than sent.
        if (tx_active) {
            tx_active = false;
            tx_completing = false;
            tx_bytes.clear();
            r.SR.set_raw(r.SR.raw() & ~UCPD_SR_TXIS);
            set_flags(UCPD_SR_TXMSGABT);
        }
        stats.hard_resets_sent++;
        set_flags(UCPD_SR_HRSTSENT);
        if (wire_connected())
            out_hard_resets++;
    }

    /* ---- registers ---- */
    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        // Without its clock the block reads as 0 and ignores writes.
        if (!clocked)
            return 0;
        if (&reg == &r.SR) {
            return (stored & kFlagMask) | ((uint32_t)sampled[0] << UCPD_SR_TYPEC_VSTATE_CC1_Pos) |
                   ((uint32_t)sampled[1] << UCPD_SR_TYPEC_VSTATE_CC2_Pos);
        }
        if (&reg == &r.RXDR) {
            // Reading RXDR frees it for the next byte; receive() treats a flag still set when the
            // next byte comes as an overrun.
            r.SR.set_raw(r.SR.raw() & ~UCPD_SR_RXNE);
            update_lines();
            return stored & 0xFFu;
        }
        if (&reg == &r.ICR || &reg == &r.TXDR)
            return 0;
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (!clocked)
            return old;
        if (&reg == &r.SR || &reg == &r.RX_ORDSETR || &reg == &r.RX_PAYSZR || &reg == &r.RXDR)
            return old;
        if (&reg == &r.ICR) {
            // TXIS and RXNE cannot be cleared here, even by writing all ones: they follow the data
            // registers, and clearing them would stall the DMA request they drive.
            r.SR.set_raw(r.SR.raw() & ~(value & kFlagMask & ~(UCPD_SR_TXIS | UCPD_SR_RXNE)));
            update_lines();
            return 0;
        }
        if (&reg == &r.CFG1) {
            const bool was_on = old & UCPD_CFG1_UCPDEN;
            const bool on = value & UCPD_CFG1_UCPDEN;
            if (was_on && !on) {
                /* Disabling resets the interface; the configuration registers stay. */
                const uint32_t cfg2 = r.CFG2.raw(), cfg3 = r.CFG3.raw();
                // CFG2 and CFG3 are saved around this call because it zeroes the whole block. CR
                // and IMR are not, so firmware has to program them again after enabling.
                reset_state();
                r.CFG2.set_raw(cfg2);
                r.CFG3.set_raw(cfg3);
                r.CFG1.set_raw(value);
                return value;
            }
            r.CFG1.set_raw(value);
            if (!was_on && on)
                reported[0] = reported[1] = kUnknown;
            sample_cc();
            update_lines();
            return value;
        }
        if (&reg == &r.CR) {
            // The two send bits act once and read back as 0. The rest is stored first because the
            // send paths read the chosen CC line from CR. If both bits are set, the hard reset
            // wins.
            const uint32_t stored = value & ~(UCPD_CR_TXSEND | UCPD_CR_TXHRST);
            r.CR.set_raw(stored);
            if (!(stored & UCPD_CR_PHYRXEN) && rx_active)
                rx_active = false;
            if (enabled()) {
                if (value & UCPD_CR_TXHRST)
                    send_hard_reset();
                else if (value & UCPD_CR_TXSEND)
                    start_transmit();
            }
            sample_cc();
            update_lines();
            return stored;
        }
        if (&reg == &r.TXDR) {
            // Bytes written with no message open, or after the last one requested, are dropped.
            if (enabled() && tx_active && (r.SR.raw() & UCPD_SR_TXIS)) {
                tx_bytes.push_back((uint8_t)value);
                if (tx_bytes.size() >= tx_size)
                    end_of_data();
            }
            update_lines();
            return 0;
        }
        if (&reg == &r.IMR) {
            r.IMR.set_raw(value);
            update_lines();
            return value;
        }
        return value;
    }

    void after_write() override {
        // Delivers a hard reset queued by the register write itself; finished messages are
        // normally flushed by the completer thread.
        flush_far_end();
    }

    /* Hands what the chip sent to the far end, outside the lock, in order. */
    void flush_far_end() {
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint32_t> ordsets;
        uint32_t hard_resets;
        const SimUcpdFarEnd* fe;
        void* ctx;
        {
            std::lock_guard<std::recursive_mutex> guard(lock());
            // Swapping empties the queues under the lock, so each notification is taken by one
            // caller only. With no far end attached they are discarded. Frames in a batch go out
            // before its hard resets.
            frames.swap(out_frames);
            ordsets.swap(out_ordsets);
            hard_resets = out_hard_resets;
            out_hard_resets = 0;
            fe = far_end;
            ctx = far_end_context;
        }
        if (!fe)
            return;
        for (size_t i = 0; i < frames.size(); i++) {
            if (fe->frame)
                fe->frame(ctx, ordsets[i], frames[i].data(), frames[i].size());
        }
        for (uint32_t i = 0; i < hard_resets; i++) {
            if (fe->hard_reset)
                fe->hard_reset(ctx);
        }
    }

    /* ---- far end ---- */
    bool listening() const {
        return enabled() && (r.CR.raw() & UCPD_CR_PHYRXEN) && wire_connected();
    }

    SimUcpdRx receive(uint32_t ordset, const uint8_t* bytes, size_t size) {
        uint32_t type = 0, enable = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(lock());
            // The frame must match a known ordered set that CFG1 enables, and only one reception
            // runs at a time.
            if (!listening() || !ordered_set_type(ordset, &type, &enable) ||
                !(r.CFG1.raw() & enable) || rx_active)
                return SimUcpdRx::NotHeard;
            rx_active = true;
            r.RX_ORDSETR.set_raw(type);
            set_flags(UCPD_SR_RXORDDET);
            update_lines();
        }
        // The last four bytes are the CRC: 6 bytes give a payload of 2. A frame shorter than 4
        // delivers nothing and ends as a CRC error.
        const size_t payload = size >= 4 ? size - 4 : 0;
        bool overrun = false;
        size_t delivered = 0;
        for (size_t i = 0; i < payload; i++) {
            {
                std::lock_guard<std::recursive_mutex> guard(lock());
                // The reception was ended between two bytes, by an unplug, a hard reset, a disable
                // or PHYRXEN going off. No RXMSGEND follows.
                if (!rx_active)
                    return SimUcpdRx::NotHeard;
                if (r.SR.raw() & UCPD_SR_RXNE) {
                    // The new byte is lost and the unread one kept. Reception goes on, so
                    // RX_PAYSZR counts only delivered bytes: 10 sent with 2 lost gives 8.
                    overrun = true;
                    set_flags(UCPD_SR_RXOVR);
                } else {
                    r.RXDR.set_raw(bytes[i]);
                    set_flags(UCPD_SR_RXNE);
                    delivered++;
                }
                update_lines();
            }
            /* The byte time: the DMA channel (or the interrupt) takes the byte. */
            sim_gpdma_wait_idle(kMaxRealWaitMs);
        }
        bool crc_ok = false;
        if (size >= 4) {
            const uint32_t crc = (uint32_t)bytes[payload] | ((uint32_t)bytes[payload + 1] << 8) |
                                 ((uint32_t)bytes[payload + 2] << 16) |
                                 ((uint32_t)bytes[payload + 3] << 24);
            crc_ok = sim_ucpd_crc32(bytes, payload) == crc;
        }
        {
            std::lock_guard<std::recursive_mutex> guard(lock());
            if (!rx_active)
                return SimUcpdRx::NotHeard;
            rx_active = false;
            r.RX_PAYSZR.set_raw((uint32_t)delivered);
            uint32_t flags = UCPD_SR_RXMSGEND;
            if (!crc_ok || overrun)
                flags |= UCPD_SR_RXERR;
            else
                r.SR.set_raw(r.SR.raw() & ~UCPD_SR_RXERR);
            set_flags(flags);
            stats.frames_received++;
            if (!crc_ok)
                stats.receive_errors++;
            if (overrun)
                stats.overruns++;
            update_lines();
        }
        /* The inter-frame gap: the receive interrupt runs before anything else arrives. */
        sim_nvic_wait_idle(kMaxRealWaitMs);
        sim_gpdma_wait_idle(kMaxRealWaitMs);
        // Overrun takes precedence over a bad CRC in the answer, though the statistics count both.
        if (overrun)
            return SimUcpdRx::Overrun;
        return crc_ok ? SimUcpdRx::Received : SimUcpdRx::CrcError;
    }

    bool receive_hard_reset() {
        {
            std::lock_guard<std::recursive_mutex> guard(lock());
            if (!listening() || !(r.CFG1.raw() & UCPD_RXORDSETEN_HARDRST))
                return false;
            /* A hard reset ends whatever was going on. */
            stop_transfers();
            set_flags(UCPD_SR_RXHRSTDET);
            update_lines();
        }
        // Gives the firmware's handler time to run before the far end carries on.
        sim_nvic_wait_idle(kMaxRealWaitMs);
        return true;
    }
};

UcpdModel& model = *new UcpdModel;

void UcpdModel::gate_changed() {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    const bool on = sim_gate_on(sim_rcc.APB1ENR2, sim_rcc.APB1RSTR2, kGateMask);
    // Repeated notifications without a change must not reset a running interface. Switching on
    // needs no work, since switching off left everything reset.
    if (on == model.clocked)
        return;
    model.clocked = on;
    if (!on)
        model.reset_state();
}

} // namespace

void sim_ucpd_attach_far_end(const SimUcpdFarEnd* far_end, void* context) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    // Only the pointer is kept, so the structure must outlive its use. A callback already picked
    // up by flush_far_end can still run after this returns.
    model.far_end = far_end;
    model.far_end_context = context;
}

void sim_ucpd_set_cc(uint8_t cc1, uint8_t cc2) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    // Only two bits are kept, so 5 becomes 1.
    model.wire[0] = cc1 & 3u;
    model.wire[1] = cc2 & 3u;
    // Unplugging the selected wire cuts off a frame being received and drops its unread byte.
    if (!model.wire_connected() && model.rx_active) {
        model.rx_active = false;
        model.r.SR.set_raw(model.r.SR.raw() & ~UCPD_SR_RXNE);
    }
    model.sample_cc();
    model.update_lines();
}

SimUcpdRx sim_ucpd_far_end_send(uint32_t ordered_set, const uint8_t* bytes, size_t size) {
    return model.receive(ordered_set, bytes, size);
}

bool sim_ucpd_far_end_hard_reset(void) {
    return model.receive_hard_reset();
}

bool sim_ucpd_wait_idle(uint32_t max_real_ms) {
    // The caller must not already hold the lock: the wait releases it only once, and the completer
    // could not get in. A message still waiting for TXDR bytes does not count as busy.
    std::unique_lock<std::recursive_mutex> lk(model.lock());
    return model.completer_cv.wait_for(lk, std::chrono::milliseconds(max_real_ms), [] {
        return !model.tx_completing && !model.flushing;
    });
}

uint32_t sim_ucpd_crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        // Reflected CRC-32: the subtraction yields all ones when the low bit is set and 0
        // otherwise, so the polynomial is applied without a branch. The text "123456789" gives
        // 0xCBF43926, and no data gives 0.
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void sim_ucpd_get_stats(SimUcpdStats* stats) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    *stats = model.stats;
}
