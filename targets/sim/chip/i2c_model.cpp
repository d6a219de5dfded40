/* I2C1 as a master on a bus of device models found by address. TXIS asks for the next byte,
 * RXNE offers one; a chunk ends in reload (TCR), a software end (TC) or an automatic STOP. An
 * absent device or a refused byte gives NACKF and the automatic STOP. Without its clock, or in
 * reset, the peripheral answers zeros and forgets its state; clearing PE resets the transfer
 * state. Every step goes into a log tests read.
 *
 * The wire takes its time on the fine clock: START with the address is ten SCL periods, every
 * byte nine, and a flag shows only once its byte has moved. The SCL period follows TIMINGR and
 * the kernel clock (CCIPR1 I2C1SEL): SCLL + SCLH + 2 prescaled clocks, four kernel clocks of
 * synchronisation and the board's rise time. The devices keep up to Fast-mode Plus (1 MHz):
 * they answer no address on a faster clock. Without both lines in their open-drain alternate
 * function the controller never sees the bus free: START stays pending with BUSY set and the
 * driver's timeout ends the transfer, as on a board whose lines are driven push-pull. */

#include "freertos_host.h"
#include "sim_buses.h"
#include "sim_buses_i.h"
#include "sim_chip.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

#include <map>
#include <vector>

I2C_TypeDef sim_i2c1;

namespace {

const uint32_t kGateMask = 1u << 21; /* APB1ENR1 / APB1RSTR1 */
const size_t kLogMax = 4096;
/* SCL on PB8 and SDA on PB9, alternate function 4. */
const uint32_t kPortB = 1, kPinScl = 8, kPinSda = 9, kAltFnI2c1 = 4;
const uint64_t kRiseNs = 100;           /* both edges of SCL on the board's pull-ups */
const uint64_t kFastestPeriodNs = 1000; /* Fast-mode Plus */
const uint32_t kAddressBits = 10, kByteBits = 9;

enum class Pending { None, Address, Written, Read };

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
        pending = Pending::None;
        start_held = false;
    }

    uint64_t kernel_hz() const {
        const uint32_t hclk = sim_rcc_core_clock_hz();
        switch ((sim_rcc.CCIPR1.raw() & RCC_CCIPR1_I2C1SEL) >> RCC_CCIPR1_I2C1SEL_Pos) {
        case 0: { /* PCLK1 */
            const uint32_t ppre = (sim_rcc.CFGR2.raw() & RCC_CFGR2_PPRE1) >> RCC_CFGR2_PPRE1_Pos;
            return ppre < 4 ? hclk : hclk >> (ppre - 3);
        }
        case 1:
            return hclk; /* SYSCLK: the board runs HCLK undivided */
        case 2:
            return 16000000u; /* HSI16 */
        default:
            return 4000000u; /* MSIK at its reset range */
        }
    }

    uint64_t scl_period_ns() const {
        const uint32_t t = sim_i2c1.TIMINGR.raw();
        const uint64_t hz = kernel_hz();
        const uint64_t presc = (t >> 28) + 1;
        const uint64_t low = (t & 0xFFu) + 1, high = ((t >> 8) & 0xFFu) + 1;
        return ((low + high) * presc + 4) * 1000000000u / hz + kRiseNs;
    }

    bool lines_open_drain() const {
        return sim_gpio_alternate_open_drain(kPortB, kPinScl, kAltFnI2c1) &&
               sim_gpio_alternate_open_drain(kPortB, kPinSda, kAltFnI2c1);
    }

    /* The next step of the wire, `bits` SCL periods after the last one ended (or now, when the
     * wire was idle). */
    void schedule(Pending what, uint32_t bits) {
        const uint64_t now = sim_now_ns();
        const uint64_t from = pending_ready_ns > now ? pending_ready_ns : now;
        pending = what;
        pending_ready_ns = from + bits * scl_period_ns();
    }

    /* Completes the wire steps that are due on the fine clock. */
    void catch_up() {
        while (pending != Pending::None && sim_now_ns() >= pending_ready_ns) {
            const Pending done = pending;
            pending = Pending::None;
            switch (done) {
            case Pending::Address:
                if (!active || scl_period_ns() < kFastestPeriodNs ||
                    !active->device.start(active->context, reading))
                    nack();
                else
                    next_step();
                break;
            case Pending::Written:
                if (!active->device.write(active->context, written)) {
                    nack();
                } else {
                    remaining--;
                    next_step();
                }
                break;
            case Pending::Read:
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
                break;
            case Pending::None:
                break;
            }
        }
    }

    static bool busy_probe(void* context) {
        auto* m = static_cast<I2cModel*>(context);
        std::lock_guard<std::recursive_mutex> guard(m->lock());
        m->catch_up();
        return m->pending != Pending::None;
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
                schedule(Pending::Read, kByteBits);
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
        if (start && !lines_open_drain()) {
            /* The lines never read free: START waits for ever. */
            start_held = true;
            set_isr(I2C_ISR_BUSY, 0);
            return;
        }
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
            if (!busy_registered) {
                busy_registered = true;
                host_time_add_busy(busy_probe, this);
            }
            schedule(Pending::Address, kAddressBits);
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
        catch_up();
        if (&reg == &sim_i2c1.ISR) {
            stored = sim_i2c1.ISR.raw();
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
        catch_up();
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
                written = (uint8_t)value;
                log({SimI2cLogWrite, address, false, false, false, false, 0, written});
                schedule(Pending::Written, kByteBits);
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
    bool start_held = false; /* a START the lines never let out */
    bool busy_registered = false;
    uint8_t address = 0;
    uint8_t written = 0;
    uint16_t remaining = 0;
    Pending pending = Pending::None;
    uint64_t pending_ready_ns = 0;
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
