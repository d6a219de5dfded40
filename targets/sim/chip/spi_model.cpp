/* SPI1 as a transmitting master. Each frame written to TXDR while the peripheral runs is shifted
 * out on the fine clock at the kernel clock (PCLK2, the reset selection) over the baud
 * prescaler, so TXP holds while the 16-byte FIFO is full and TXC comes when the last bit has
 * left. The attached device is a receiver of 8-bit, most-significant-bit-first words that takes
 * data on the rising clock edge (SPI mode 0 or 3, as the back display's panel): the model hands
 * it the bytes such a receiver assembles from the wire, so a frame size, bit order or clock phase
 * it does not expect reaches it garbled, as on the board. A wait on TXP or TXC while the
 * peripheral is off cannot end: the model reports it after the ready bound instead of hanging.
 * Without its clock the peripheral answers zeros. */

#include "sim_buses.h"
#include "sim_buses_i.h"
#include "sim_chip.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

SPI_TypeDef sim_spi1;

namespace {

const uint32_t kGateMask = 1u << 12; /* APB2ENR / APB2RSTR */
const uint64_t kFifoBytes = 16;

class SpiModel : public SimModel {
  public:
    SpiModel() {
        sim_bind_registers(&sim_spi1, this);
        sim_bus_register(&sim_spi1, sizeof(sim_spi1));
        reset_state();
        sim_bus_gate_listener_add(gate_changed);
    }

    static void gate_changed();

    bool clocked() const {
        return sim_gate_on(sim_rcc.APB2ENR, sim_rcc.APB2RSTR, kGateMask);
    }

    bool running() const {
        const uint32_t cr1 = sim_spi1.CR1.raw();
        return (cr1 & SPI_CR1_SPE) && (cr1 & SPI_CR1_CSTART) &&
               (sim_spi1.CFG2.raw() & SPI_CFG2_MASTER);
    }

    void reset_state() {
        SimReg* reg = reinterpret_cast<SimReg*>(&sim_spi1);
        for (size_t i = 0; i < sizeof(sim_spi1) / sizeof(SimReg); i++)
            reg[i].set_raw(0);
        sim_spi1.CFG1.set_raw(0x00070007u); /* 8-bit frames, 8-bit CRC */
        sim_spi1.CRCPOLY.set_raw(0x107u);
        wire_free_ns = 0;
        drop_wire_bits();
    }

    void drop_wire_bits() {
        wire_bits = 0;
        wire_count = 0;
        last_bit = 0;
    }

    uint64_t sck_hz() const {
        const uint32_t hclk = sim_rcc_core_clock_hz();
        const uint32_t ppre = (sim_rcc.CFGR2.raw() & RCC_CFGR2_PPRE2) >> RCC_CFGR2_PPRE2_Pos;
        const uint64_t pclk2 = ppre < 4 ? hclk : hclk >> (ppre - 3);
        const uint32_t mbr = (sim_spi1.CFG1.raw() & SPI_CFG1_MBR) >> SPI_CFG1_MBR_Pos;
        return pclk2 >> (mbr + 1);
    }

    uint64_t bit_ns() const {
        const uint64_t hz = sck_hz();
        return hz ? (1000000000u + hz - 1) / hz : 1000000000u;
    }

    /* The bits of a frame in the order they leave, each as the receiver samples it: on a
     * falling-edge phase (mode 1 or 2) it takes every bit while the line still holds the one
     * before. */
    void shift_out(uint32_t frame, uint32_t bits) {
        const uint32_t cfg2 = sim_spi1.CFG2.raw();
        const bool lsb_first = cfg2 & SPI_CFG2_LSBFRST;
        const bool rising = ((cfg2 & SPI_CFG2_CPOL) != 0) == ((cfg2 & SPI_CFG2_CPHA) != 0);
        for (uint32_t i = 0; i < bits; i++) {
            const uint32_t at = lsb_first ? i : bits - 1 - i;
            const uint32_t bit = (frame >> at) & 1u;
            wire_bits = (uint8_t)(wire_bits << 1 | (rising ? bit : last_bit));
            last_bit = bit;
            if (++wire_count == 8) {
                if (callback)
                    callback(wire_bits, line(dc_port, dc_pin), line(cs_port, cs_pin), context);
                wire_bits = 0;
                wire_count = 0;
            }
        }
    }

    static int line(int port, int pin) {
        if (port < 0)
            return SimLineFloating;
        return (int)sim_gpio_line((uint32_t)port, (uint32_t)pin);
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (!clocked()) {
            reset_state();
            return 0;
        }
        if (&reg == &sim_spi1.SR) {
            if (sim_spi1.CR1.raw() & SPI_CR1_SPE) {
                wait_since = 0;
                const uint64_t now = sim_now_ns();
                const uint64_t queued = wire_free_ns > now ? wire_free_ns - now : 0;
                uint32_t flags = 0;
                if (queued < kFifoBytes * 8 * bit_ns())
                    flags |= SPI_SR_TXP;
                if (queued == 0)
                    flags |= SPI_SR_TXC;
                return (stored & ~(SPI_SR_TXP | SPI_SR_TXC)) | flags;
            }
            /* Off: nothing moves; only a bounded wait is allowed on it. */
            sim_ready_wait_check("SPI1 transmitter (peripheral disabled)", &wait_since);
            return stored & ~(SPI_SR_TXP | SPI_SR_TXC);
        }
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (!clocked()) {
            reset_state();
            return 0;
        }
        if (&reg == &sim_spi1.CR1) {
            if (!(value & SPI_CR1_SPE)) {
                value &= ~SPI_CR1_CSTART;
                drop_wire_bits(); /* a word cut short never completes in the receiver */
            }
            return value;
        }
        if (&reg == &sim_spi1.CFG1 || &reg == &sim_spi1.CFG2) {
            /* Configuration is taken only while the peripheral is off. */
            return (sim_spi1.CR1.raw() & SPI_CR1_SPE) ? old : value;
        }
        if (&reg == &sim_spi1.SR)
            return old;
        if (&reg == &sim_spi1.IFCR) {
            sim_spi1.SR.set_raw(sim_spi1.SR.raw() & ~value);
            return 0;
        }
        if (&reg == &sim_spi1.TXDR) {
            if (!running())
                return old;
            const uint32_t bits =
                ((sim_spi1.CFG1.raw() & SPI_CFG1_DSIZE) >> SPI_CFG1_DSIZE_Pos) + 1;
            const uint32_t frame = bits >= 32 ? value : (value & ((1u << bits) - 1u));
            frames++;
            const uint64_t now = sim_now_ns();
            wire_free_ns = (wire_free_ns > now ? wire_free_ns : now) + bits * bit_ns();
            shift_out(frame, bits);
            /* Transmit only: the received frames are dropped and overrun the receiver. */
            if ((sim_spi1.CFG2.raw() & SPI_CFG2_COMM) == 0)
                sim_spi1.SR.set_raw(sim_spi1.SR.raw() | SPI_SR_OVR);
            return frame;
        }
        return value;
    }

    SimSpiByteCallback callback = nullptr;
    void* context = nullptr;
    int cs_port = -1, cs_pin = 0, dc_port = -1, dc_pin = 0;
    uint64_t frames = 0;
    uint64_t wait_since = 0;
    uint64_t wire_free_ns = 0; /* when the last frame written has left */
    uint8_t wire_bits = 0;     /* what the receiver has assembled of its next byte */
    uint32_t wire_count = 0;
    uint32_t last_bit = 0;
};

SpiModel& model = *new SpiModel;

void SpiModel::gate_changed() {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    if (!model.clocked())
        model.reset_state();
}

} // namespace

void sim_spi_attach(
    SimSpiByteCallback callback, void* context, int cs_port, int cs_pin, int dc_port, int dc_pin
) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.callback = callback;
    model.context = context;
    model.cs_port = cs_port;
    model.cs_pin = cs_pin;
    model.dc_port = dc_port;
    model.dc_pin = dc_pin;
}

void sim_spi_detach(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.callback = nullptr;
}

uint32_t sim_spi_clock_hz(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return (uint32_t)model.sck_hz();
}

uint64_t sim_spi_frame_count(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.frames;
}
