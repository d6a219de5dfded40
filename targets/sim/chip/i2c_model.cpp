/* I2C1 as a master on a bus of device models found by address. Bytes move at once: TXIS asks
 * for the next byte, RXNE offers one; a chunk ends in reload (TCR), a software end (TC) or an
 * automatic STOP. An absent device or a refused byte gives NACKF and the automatic STOP. Without
 * its clock, or in reset, the peripheral answers zeros and forgets its state; clearing PE resets
 * the transfer state. Every step goes into a log tests read. */

#include "sim_buses.h"
#include "sim_buses_i.h"
#include "stm32u5xx.h"

#include <map>
#include <vector>

I2C_TypeDef sim_i2c1;

namespace {

const uint32_t kGateMask = 1u << 21; /* APB1ENR1 / APB1RSTR1 */
const size_t kLogMax = 4096;

struct Attached {
    SimI2cDevice device;
    void* context;
};

class I2cModel : public SimModel {
  public:
    I2cModel() {
        sim_bind_registers(&sim_i2c1, this);
        sim_bus_register(&sim_i2c1, sizeof(sim_i2c1));
        reset_state();
        sim_bus_gate_listener_add(gate_changed);
    }

    static void gate_changed();

    bool clocked() const {
        return sim_gate_on(sim_rcc.APB1ENR1, sim_rcc.APB1RSTR1, kGateMask);
    }

    void reset_state() {
        SimReg* reg = reinterpret_cast<SimReg*>(&sim_i2c1);
        for (size_t i = 0; i < sizeof(sim_i2c1) / sizeof(SimReg); i++)
            reg[i].set_raw(0);
        sim_i2c1.ISR.set_raw(I2C_ISR_TXE);
        end_transfer_state();
    }

    void end_transfer_state() {
        active = nullptr;
        in_transfer = false;
        remaining = 0;
    }

    void log(SimI2cLogEntry entry) {
        if (entries.size() < kLogMax)
            entries.push_back(entry);
    }

    void set_isr(uint32_t set, uint32_t clear) {
        sim_i2c1.ISR.set_raw((sim_i2c1.ISR.raw() & ~clear) | set);
    }

    void stop_condition() {
        if (active && active->device.stop)
            active->device.stop(active->context);
        log({SimI2cLogStop, address, reading, false, false, false, 0, 0});
        end_transfer_state();
        set_isr(
            I2C_ISR_STOPF | I2C_ISR_TXE, I2C_ISR_BUSY | I2C_ISR_TXIS | I2C_ISR_TC | I2C_ISR_TCR
        );
    }

    void nack() {
        log({SimI2cLogNack, address, reading, false, false, false, 0, 0});
        set_isr(I2C_ISR_NACKF, I2C_ISR_TXIS | I2C_ISR_RXNE);
        /* The master ends a refused transfer with STOP by itself. */
        stop_condition();
    }

    /* The byte flags of the current chunk. */
    void next_step() {
        if (remaining > 0) {
            if (reading) {
                sim_i2c1.RXDR.set_raw(active->device.read(active->context));
                log(
                    {SimI2cLogRead,
                     address,
                     true,
                     false,
                     false,
                     false,
                     0,
                     (uint8_t)sim_i2c1.RXDR.raw()}
                );
                set_isr(I2C_ISR_RXNE, 0);
            } else {
                set_isr(I2C_ISR_TXIS, 0);
            }
            return;
        }
        const uint32_t cr2 = sim_i2c1.CR2.raw();
        if (cr2 & I2C_CR2_RELOAD)
            set_isr(I2C_ISR_TCR, 0);
        else if (cr2 & I2C_CR2_AUTOEND)
            stop_condition();
        else
            set_isr(I2C_ISR_TC, 0);
    }

    void write_cr2(uint32_t value) {
        sim_i2c1.CR2.set_raw(value & ~(I2C_CR2_START | I2C_CR2_STOP));
        const uint16_t nbytes = (uint16_t)((value & I2C_CR2_NBYTES) >> I2C_CR2_NBYTES_Pos);
        const bool start = value & I2C_CR2_START;
        if (!(sim_i2c1.CR1.raw() & I2C_CR1_PE))
            return;
        if (start) {
            /* 7-bit addressing: SADD bits 7:1. */
            address = (uint8_t)((value & I2C_CR2_SADD) >> 1) & 0x7F;
            if (value & I2C_CR2_ADD10)
                address = (uint8_t)(value & 0x7F);
            reading = value & I2C_CR2_RD_WRN;
            remaining = nbytes;
            log(
                {SimI2cLogChunk,
                 address,
                 reading,
                 true,
                 (value & I2C_CR2_RELOAD) != 0,
                 (value & I2C_CR2_AUTOEND) != 0,
                 nbytes,
                 0}
            );
            set_isr(I2C_ISR_BUSY, I2C_ISR_TC | I2C_ISR_TCR | I2C_ISR_TXIS | I2C_ISR_RXNE);
            in_transfer = true;
            auto it = devices.find(address);
            active = it == devices.end() ? nullptr : &it->second;
            if (!active || !active->device.start(active->context, reading)) {
                nack();
                return;
            }
            next_step();
            return;
        }
        if (in_transfer && (sim_i2c1.ISR.raw() & I2C_ISR_TCR)) {
            /* Reload: the next chunk of the same transfer, no START. */
            remaining = nbytes;
            log(
                {SimI2cLogChunk,
                 address,
                 reading,
                 false,
                 (value & I2C_CR2_RELOAD) != 0,
                 (value & I2C_CR2_AUTOEND) != 0,
                 nbytes,
                 0}
            );
            set_isr(0, I2C_ISR_TCR);
            next_step();
            return;
        }
        if ((value & I2C_CR2_STOP) && in_transfer && (sim_i2c1.ISR.raw() & I2C_ISR_TC))
            stop_condition();
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (!clocked()) {
            reset_state();
            return 0;
        }
        if (&reg == &sim_i2c1.ISR) {
            if (stuck_busy)
                stored |= I2C_ISR_BUSY;
            return stored;
        }
        if (&reg == &sim_i2c1.RXDR && in_transfer && reading &&
            (sim_i2c1.ISR.raw() & I2C_ISR_RXNE)) {
            set_isr(0, I2C_ISR_RXNE);
            remaining--;
            next_step();
        }
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (!clocked()) {
            reset_state();
            return 0;
        }
        if (&reg == &sim_i2c1.CR1) {
            if ((old & I2C_CR1_PE) && !(value & I2C_CR1_PE)) {
                /* Software reset: transfer state and flags go, the configuration stays. */
                end_transfer_state();
                set_isr(I2C_ISR_TXE, ~I2C_ISR_TXE);
            }
            return value;
        }
        if (&reg == &sim_i2c1.CR2) {
            write_cr2(value);
            return sim_i2c1.CR2.raw();
        }
        if (&reg == &sim_i2c1.ISR)
            return old;
        if (&reg == &sim_i2c1.ICR) {
            set_isr(0, value & (I2C_ICR_NACKCF | I2C_ICR_STOPCF | I2C_ICR_BERRCF | I2C_ICR_ARLOCF));
            return 0;
        }
        if (&reg == &sim_i2c1.RXDR)
            return old;
        if (&reg == &sim_i2c1.TXDR) {
            if (in_transfer && !reading && remaining > 0 && (sim_i2c1.ISR.raw() & I2C_ISR_TXIS)) {
                set_isr(0, I2C_ISR_TXIS);
                const uint8_t byte = (uint8_t)value;
                log({SimI2cLogWrite, address, false, false, false, false, 0, byte});
                if (!active->device.write(active->context, byte)) {
                    nack();
                    return value & 0xFF;
                }
                remaining--;
                next_step();
            }
            return value & 0xFF;
        }
        return value;
    }

    std::map<uint8_t, Attached> devices;
    std::vector<SimI2cLogEntry> entries;
    Attached* active = nullptr;
    bool in_transfer = false;
    bool reading = false;
    bool stuck_busy = false;
    uint8_t address = 0;
    uint16_t remaining = 0;
};

I2cModel& model = *new I2cModel;

void I2cModel::gate_changed() {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    if (!model.clocked())
        model.reset_state();
}

} // namespace

void sim_i2c_attach(uint8_t address, const SimI2cDevice* device, void* context) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.devices[address & 0x7F] = Attached{*device, context};
}

void sim_i2c_detach(uint8_t address) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    if (model.active == &model.devices[address & 0x7F])
        model.active = nullptr;
    model.devices.erase(address & 0x7F);
}

size_t sim_i2c_log(SimI2cLogEntry* entries, size_t max) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    for (size_t i = 0; i < max && i < model.entries.size(); i++)
        entries[i] = model.entries[i];
    return model.entries.size();
}

void sim_i2c_log_clear(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.entries.clear();
}

void sim_i2c_set_stuck_busy(bool stuck) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.stuck_busy = stuck;
}
