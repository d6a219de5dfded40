/* SPI1 as a transmitting master: every frame written to TXDR while the peripheral runs goes at
 * once to the attached device with the levels of its data/command and chip-select lines; the
 * FIFO therefore always has room and transmission is complete whenever nothing is being
 * written. A wait on TXP or TXC while the peripheral is off cannot end: the model reports it
 * after the ready bound instead of hanging. Without its clock the peripheral answers zeros. */

#include "sim_buses.h"
#include "sim_buses_i.h"
#include "sim_chip.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

SPI_TypeDef sim_spi1;

namespace {

const uint32_t kGateMask = 1u << 12; /* APB2ENR / APB2RSTR */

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
                return stored | SPI_SR_TXP | SPI_SR_TXC;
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
            if (!(value & SPI_CR1_SPE))
                value &= ~SPI_CR1_CSTART;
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
            if (callback)
                callback((uint8_t)frame, line(dc_port, dc_pin), line(cs_port, cs_pin), context);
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

uint64_t sim_spi_frame_count(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    return model.frames;
}
