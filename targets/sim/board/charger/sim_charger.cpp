/* Register-level model of the charger. Every bus transaction first brings the status, flags and
 * ADC results up to the present from the battery and cable model, so a read sees the state of
 * that moment and a multi-byte read is one consistent sample. */

#include <pthread.h>
#include "sim_charger.h"
#include "sim_console.h"

#include "sim_battery.h"

#include <sim_buses.h>
#include <sim_chip.h>

#include <freertos_host.h>
#include <freertos_host_exit.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

const uint32_t kIrqPort = 2; /* PC6 */
const uint32_t kIrqPin = 6;
// One more than the highest register, 0x48.
const size_t kRegisters = 0x49;
// Wait before a ship-FET action when bit 0 of RegControl2 is clear, counted in host ticks.
const uint64_t kShipDelayMs = 10000;

enum : uint8_t {
    RegChargeVoltage = 0x01,
    RegChargeCurrent = 0x03,
    RegInputCurrent = 0x06,
    RegPrecharge = 0x08,
    RegTermination = 0x09,
    RegControl0 = 0x0F,
    RegControl1 = 0x10,
    RegControl2 = 0x11,
    RegIcoLimit = 0x19,
    RegStatus0 = 0x1B,
    RegFault0 = 0x20,
    RegFlag0 = 0x22,
    RegFaultFlag1 = 0x27,
    RegMask0 = 0x28,
    RegAdcControl = 0x2E,
    RegAdcFirst = 0x31,
    RegAdcLast = 0x47,
    RegPartInformation = 0x48,
};

/* Power-on values of a single-cell board. */
const uint8_t kDefaults[kRegisters] = {
    /* 0x00 */ 0x0C, 0x01, 0xA4, 0x00, 0x64, 0x24, 0x01, 0x2C,
    /* 0x08 */ 0xC3, 0x05, 0x23, 0x00, 0xDC, 0x4B, 0x3D, 0xA2,
    /* 0x10 */ 0x85, 0x40, 0x00, 0x00, 0x16, 0xAA, 0xC0, 0x7A,
    /* 0x18 */ 0x54, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /* 0x20 */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /* 0x28 */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00,
    /* 0x30 */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /* 0x38 */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /* 0x40 */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    /* 0x48 */ 0x19,
};

// Covers 0x19 to 0x27, 0x31 to 0x46 and 0x48. Writes there are acknowledged on the bus but change
// nothing, so only the model itself sets these values.
bool read_only(uint8_t reg) {
    return (reg >= RegIcoLimit && reg <= RegFaultFlag1) || (reg >= RegAdcFirst && reg <= 0x46) ||
           reg == RegPartInformation;
}

// The high byte sits at the lower address: the defaults 0x01, 0xA4 at register 0x01 give 0x01A4 =
// 420. It also reads reg + 1, so reg must not be the last register.
uint16_t be16(const uint8_t* regs, uint8_t reg) {
    return (uint16_t)((regs[reg] << 8) | regs[reg + 1]);
}

// The range joins signed and unsigned 16-bit values, so one function serves both kinds of result:
// -150 is stored as 0xFF6A and 40000 as 0x9C40. Anything beyond is held at the nearest end instead
// of wrapping.
void put_be16(uint8_t* regs, uint8_t reg, int32_t value) {
    const uint16_t v = (uint16_t)(int16_t)std::clamp<int32_t>(value, INT16_MIN, UINT16_MAX);
    regs[reg] = (uint8_t)(v >> 8);
    regs[reg + 1] = (uint8_t)(v & 0xFF);
}

/* TS pin as a share of the reference: 5.23 kOhm up, 31.6 kOhm parallel to the 10 kOhm
 * (B 3380) thermistor down. */
uint16_t ts_raw(float celsius) {
    // The thermistor formula needs kelvin. At 25 °C the thermistor is 10 kOhm, the lower branch
    // about 7596 Ohm and the share 59.2 %, which gives 606. A warmer cell lowers the resistance
    // and so the result.
    const double t = celsius + 273.15;
    const double ntc = 10000.0 * std::exp(3380.0 * (1.0 / t - 1.0 / 298.15));
    const double lower = ntc * 31600.0 / (ntc + 31600.0);
    const double percent = 100.0 * lower / (lower + 5230.0);
    return (uint16_t)std::lround(percent / 0.0976563);
}

} // namespace

void sim_charger_cut_power(SimChargerPowerCut cut) {
    if (cut == SimChargerPowerCutReset) {
        sim_console_printf("zolt-sim: the charger reset the system supply\n");
        sim_system_reset();
    }
    sim_console_printf("zolt-sim: the charger cut the system supply (%s)\n",
        cut == SimChargerPowerCutShip ? "ship mode" : "shutdown"
    );
    // Output is flushed and the chip state saved before the kernel exit, since nothing after that
    // call could still do it.
    fflush(stdout);
    sim_console_flush();
    sim_chip_save_state();
    /* Ended tasks' threads are joined first (a power-off command's own thread has just ended). */
    host_kernel_exit(SIM_EXIT_POWER_OFF, 500);
}

namespace {

/* Lock order: the I2C model calls the device hooks below with its own lock held, so the charger's
 * mutex comes after it and nothing attaches to or detaches from the bus while holding it.
 * `attach_mutex` (outermost) keeps attachment changes in order. */
class Charger {
  public:
    std::mutex attach_mutex;
    // Recursive, so a hook that comes back on the same thread while refresh calls the battery or
    // GPIO model can take it again.
    std::recursive_mutex mutex;
    uint8_t regs[kRegisters];
    // Kept beside the registers because power_on overwrites them all with the defaults and would
    // lose a value set by a test.
    uint8_t part_information = 0x19;
    // Register of the next data byte; it moves on by one after each byte read or accepted.
    uint8_t pointer = 0;
    // True from a write start until its first byte, which is the register number and not data.
    bool address_phase = false;
    bool present = true;
    uint8_t refused_reg = 0;   /* writes to this register are refused ... */
    uint32_t refusals = 0;     /* ... this many more times */
    bool attached = false;
    // Level of the interrupt line as last worked out, also kept while detached so that a start can
    // drive the pin correctly.
    bool irq_low = false;
    uint32_t edges = 0;
    // Status bytes of the last refresh, which the next one compares against to find changes.
    uint8_t status[5] = {};
    // NAN means the die temperature is derived from the battery current.
    float die_celsius = NAN;
    SimBatteryReadings last = {};
    /* Ship-FET action waiting for its time (and, for ship mode and shutdown, for VBUS to go). */
    SimChargerPowerCut pending = (SimChargerPowerCut)0;
    uint64_t pending_due = 0;
    // Atomic because it is loaded and called without the mutex.
    std::atomic<SimChargerPowerHandler> handler{sim_charger_cut_power};

    std::thread worker;
    // The worker takes `mutex` while holding this one, so code that holds `mutex` must not lock
    // it. That is why the notifications sent under `mutex` go out without it.
    std::mutex worker_mutex;
    std::condition_variable worker_cv;
    bool worker_stop = false;

    Charger() {
        power_on();
    }

    // Also drops a waiting power cut. The line state, edge count, presence, refusals and die
    // temperature stay, as does `status`, so a refresh has to follow to fill the status registers
    // again.
    void power_on() {
        std::copy(kDefaults, kDefaults + kRegisters, regs);
        regs[RegPartInformation] = part_information;
        pending = (SimChargerPowerCut)0;
        pointer = 0;
        address_phase = false;
    }

    // Decodes the registers into milliamperes and millivolts. The power-on values give 420 x 10 =
    // 4200 mV, 100 x 10 = 1000 mA charge, 300 x 10 = 3000 mA input, 3 x 40 = 120 mA pre-charge and
    // 5 x 40 = 200 mA termination.
    SimBatteryChargerSettings settings() const {
        SimBatteryChargerSettings s = {};
        s.charge_enabled = regs[RegControl0] & 0x20;
        s.input_hiz = regs[RegControl0] & 0x04;
        s.charge_voltage_mv = (be16(regs, RegChargeVoltage) & 0x7FF) * 10u;
        s.charge_current_ma = (be16(regs, RegChargeCurrent) & 0x1FF) * 10u;
        s.input_current_limit_ma = (be16(regs, RegInputCurrent) & 0x1FF) * 10u;
        s.precharge_current_ma = (regs[RegPrecharge] & 0x3F) * 40u;
        /* Without EN_TERM the charge never terminates. */
        s.termination_current_ma =
            (regs[RegControl0] & 0x02) ? (regs[RegTermination] & 0x1F) * 40u : 0;
        return s;
    }

    // Works from the readings and control registers alone and writes only to `out`, so refresh can
    // compare the result with the old status before storing it.
    void compute_status(const SimBatteryReadings& r, uint8_t* out) const {
        const SimBatteryChargerSettings s = settings();
        const bool vbus = r.vbus_present;
        const bool input_limited = vbus && r.ibus_ma >= s.input_current_limit_ma;
        const bool detection = regs[RegControl2] & 0xC0;
        uint8_t vbus_stat = 0;
        if (vbus)
            vbus_stat = detection ? 5 /* unknown adapter */ : 11 /* powered from VBUS */;
        out[0] = (uint8_t
        )((vbus ? 0x01 : 0) | (vbus ? 0x02 : 0) | (vbus && r.vbus_mv > 3500 ? 0x08 : 0) |
          (input_limited ? 0x80 : 0));
        // Three fields share this byte: fast charge (3) with detection on gives 0x01 | 5 << 1 | 3
        // << 5 = 0x6B.
        out[1] = (uint8_t
        )((vbus && detection ? 0x01 : 0) | (vbus_stat << 1) | ((uint8_t)r.charge_state << 5));
        out[2] = (uint8_t)(r.battery_present ? 0x01 : 0);
        // Counts in steps of 250 mV from 2500 mV, so a field of 4 means 3500 mV.
        const uint32_t vsysmin = 2500 + (regs[0x00] & 0x3F) * 250u;
        out[3] = (uint8_t)(r.battery_present && r.vbat_mv < vsysmin ? 0x10 : 0);
        out[4] = 0;
    }

    /* Brings status, flags and ADC results to the present and sets the line. */
    void refresh() {
        // The settings go in before the readings are taken: the battery model first integrates the
        // time gone by with the old ones, then answers with the new ones in force. The caller
        // holds the mutex.
        const SimBatteryChargerSettings s = settings();
        sim_battery_set_charger(&s);
        SimBatteryReadings r;
        sim_battery_read(&r);
        last = r;
        uint8_t now[5];
        compute_status(r, now);
        /* A change of a status field sets its flag. */
        const uint8_t changed0 = now[0] ^ status[0];
        const uint8_t changed1 = now[1] ^ status[1];
        const uint8_t changed2 = now[2] ^ status[2];
        const uint8_t changed3 = now[3] ^ status[3];
        // Flags are only added here, so a short change stays visible after the status has gone
        // back. Plugging in 5 V takes the byte from 0x00 to 0x0B and sets those three flags.
        regs[RegFlag0] |= changed0 & 0xCF;
        if (changed1 & 0x01)
            regs[RegFlag0 + 1] |= 0x01;
        if (changed2 & 0x01)
            regs[RegFlag0 + 1] |= 0x02;
        if (changed1 & 0x1E)
            regs[RegFlag0 + 1] |= 0x10;
        if (changed1 & 0xE0)
            regs[RegFlag0 + 1] |= 0x80;
        if (changed3 & 0x10)
            regs[RegFlag0 + 2] |= 0x10;
        // Stored only after the comparison above, which would otherwise find no change.
        std::copy(now, now + 5, status);
        std::copy(now, now + 5, regs + RegStatus0);
        // No faults are simulated, so both fault bytes stay 0.
        regs[RegFault0] = 0;
        regs[RegFault0 + 1] = 0;
        // With the ADC off the result registers keep their last values.
        if (regs[RegAdcControl] & 0x80) {
            put_be16(regs, 0x31, (int32_t)r.ibus_ma);
            put_be16(regs, 0x33, r.ibat_ma);
            put_be16(regs, 0x35, (int32_t)r.vbus_mv);
            put_be16(regs, 0x37, (int32_t)r.vbus_mv);
            put_be16(regs, 0x39, 0);
            put_be16(regs, 0x3B, (int32_t)r.vbat_mv);
            put_be16(regs, 0x3D, (int32_t)r.vsys_mv);
            put_be16(regs, 0x3F, ts_raw(r.battery_temperature_c));
            // Without a set temperature the die warms with the current in either direction: 1000
            // mA gives 27 + 5 = 32 °C, stored as 64 half degrees.
            const double die =
                std::isnan(die_celsius) ? 27.0 + std::abs(r.ibat_ma) / 200.0 : die_celsius;
            put_be16(regs, 0x41, (int32_t)std::lround(die * 2.0));
        }
        update_line();
    }

    // The line is low while at least one flag is set whose mask bit is clear. Each flag register
    // pairs with the mask six addresses higher.
    void update_line() {
        bool low = false;
        for (int i = 0; i < 4; i++)
            low |= (regs[RegFlag0 + i] & ~regs[RegMask0 + i]) != 0;
        low |= (regs[0x26] & ~regs[0x2C]) != 0 || (regs[0x27] & ~regs[0x2D]) != 0;
        // Leaving when the level is unchanged makes `edges` count only falls from high to low,
        // however many flags join while the line is already low.
        if (low == irq_low)
            return;
        irq_low = low;
        if (low)
            edges++;
        if (attached)
            sim_gpio_drive(kIrqPort, kIrqPin, low ? 0 : 1); /* released: the board's pull-up */
    }

    void write_register(uint8_t reg, uint8_t value) {
        // Checked first, so neither an address past the end nor a read-only register is ever
        // stored to.
        if (reg >= kRegisters || read_only(reg))
            return;
        if (reg == RegTermination && (value & 0x40)) {
            /* REG_RST: every register back to its power-on value; the status stays as sensed. */
            power_on();
            // power_on cleared the status registers and flags. As `status` still holds the last
            // sensed bytes, this fills them in again and flags only what differs from before.
            refresh();
            return;
        }
        if (reg == RegControl1)
            value &= (uint8_t)~0x08; /* WD_RST clears itself */
        regs[reg] = value;
        if (reg == RegControl2)
            ship_control_written();
    }

    void ship_control_written() {
        // The two-bit code is used directly as the SimChargerPowerCut value, and 0 cancels a
        // waiting action.
        const uint8_t code = (regs[RegControl2] >> 1) & 0x03;
        if (code == 0) {
            pending = (SimChargerPowerCut)0;
            return;
        }
        pending = (SimChargerPowerCut)code;
        // With 0x05 written, code 2 is due at once; with 0x04 it is due 10000 ticks later. Writing
        // a code again starts the delay anew.
        pending_due = host_time_tick64() + ((regs[RegControl2] & 0x01) ? 0 : kShipDelayMs);
        // Gets the worker out of its long wait, so it starts polling every millisecond.
        worker_cv.notify_all();
    }

    /* The action that is due now, taken off the register. */
    SimChargerPowerCut take_due() {
        // Called with the mutex held by both on_stop and the worker. The caller runs the returned
        // action after releasing it.
        if (!pending || host_time_tick64() < pending_due)
            return (SimChargerPowerCut)0;
        /* Ship mode and shutdown wait until the adapter is gone. */
        if (pending != SimChargerPowerCutReset && sim_battery_vbus_now())
            return (SimChargerPowerCut)0;
        // Clearing `pending` in the same locked step lets only one of the two callers have the
        // action. While VBUS holds it off it is not cleared, so it still happens once the cable is
        // pulled.
        const SimChargerPowerCut cut = pending;
        pending = (SimChargerPowerCut)0;
        regs[RegControl2] &= (uint8_t)~0x06;
        return cut;
    }

    // Asks the battery model afresh, because `last` is only as recent as the last refresh.
    static bool sim_battery_vbus_now() {
        SimBatteryReadings r;
        sim_battery_read(&r);
        return r.vbus_present;
    }

    void worker_loop() {
        pthread_setname_np(pthread_self(), "sim-charger");
        // Held all the time except inside the wait and while a handler runs.
        std::unique_lock<std::mutex> lock(worker_mutex);
        while (!worker_stop) {
            bool waiting;
            {
                std::lock_guard<std::recursive_mutex> guard(mutex);
                waiting = pending != (SimChargerPowerCut)0;
            }
            /* Only a delayed power cut needs the tick watched; otherwise every change notifies
             * (the long bound only covers a notification that came just before the wait). */
            worker_cv.wait_for(
                lock, waiting ? std::chrono::milliseconds(1) : std::chrono::milliseconds(100)
            );
            // Looks again after the wait, so a stop request wins over a cut that has just become
            // due.
            if (worker_stop)
                break;
            SimChargerPowerCut cut;
            {
                std::lock_guard<std::recursive_mutex> guard(mutex);
                cut = take_due();
            }
            if (cut) {
                // The handler runs with neither lock held, so it can call the charger's functions
                // without hanging, and a stop request can be set meanwhile.
                lock.unlock();
                handler.load()(cut);
                lock.lock();
            }
        }
    }

    /* ---- the bus side ---- */
    static bool on_start(void* context, bool read) {
        Charger* c = static_cast<Charger*>(context);
        std::lock_guard<std::recursive_mutex> guard(c->mutex);
        // A read start leaves the pointer alone: firmware first writes the register number, then
        // starts again to read from there.
        c->address_phase = !read;
        // Once per start and not per byte, so the high and low bytes of a result belong together.
        c->refresh();
        return true;
    }

    static bool on_write(void* context, uint8_t byte) {
        Charger* c = static_cast<Charger*>(context);
        std::lock_guard<std::recursive_mutex> guard(c->mutex);
        // The bytes 0x03, 0x00, 0xC8 select register 0x03 and then fill 0x03 and 0x04, which sets
        // 200 x 10 = 2000 mA of charge current.
        if (c->address_phase) {
            c->pointer = byte;
            c->address_phase = false;
        } else {
            // A refused byte changes neither the register nor the pointer. A count of 2 refuses
            // two bytes and takes the third.
            if (c->refusals > 0 && c->pointer == c->refused_reg) {
                c->refusals--;
                return false; /* NACK: the byte is not taken */
            }
            c->write_register(c->pointer, byte);
            c->pointer++;
        }
        return true;
    }

    static uint8_t on_read(void* context) {
        Charger* c = static_cast<Charger*>(context);
        std::lock_guard<std::recursive_mutex> guard(c->mutex);
        // The pointer moves on even past the last register, where reads answer 0.
        const uint8_t reg = c->pointer++;
        if (reg >= kRegisters)
            return 0;
        const uint8_t value = c->regs[reg];
        /* Flags clear when read. */
        if (reg >= RegFlag0 && reg <= RegFaultFlag1) {
            c->regs[reg] = 0;
            // The line is let go as soon as the last unmasked flag has been read, without waiting
            // for the next refresh.
            c->update_line();
        }
        return value;
    }

    /* An action without delay takes effect as the write ends, before the firmware runs on. */
    static void on_stop(void* context) {
        Charger* c = static_cast<Charger*>(context);
        SimChargerPowerCut cut;
        {
            // The action is taken under the mutex but run after this block, once the mutex is
            // free.
            std::lock_guard<std::recursive_mutex> guard(c->mutex);
            c->address_phase = false;
            cut = c->take_due();
        }
        if (cut)
            c->handler.load()(cut);
    }

    /* The tick a delayed power cut is due at (none while the adapter holds it off). */
    static uint64_t next_tick(void* context) {
        // UINT64_MAX stands for no deadline. While VBUS holds a cut off, its due tick may already
        // have passed, so that tick is not reported.
        Charger* c = static_cast<Charger*>(context);
        std::lock_guard<std::recursive_mutex> guard(c->mutex);
        if (!c->pending)
            return UINT64_MAX;
        if (c->pending != SimChargerPowerCutReset && sim_battery_vbus_now())
            return UINT64_MAX;
        return c->pending_due;
    }

    static void wake_worker(void* context) {
        // Only wakes the worker; whether the action is really due is decided in take_due.
        static_cast<Charger*>(context)->worker_cv.notify_all();
    }

    static void battery_changed(void* context) {
        Charger* c = static_cast<Charger*>(context);
        std::lock_guard<std::recursive_mutex> guard(c->mutex);
        // Lets the interrupt line react to a cable or battery change without any bus traffic.
        c->refresh();
        // The change may be the loss of VBUS that a waiting cut needs.
        c->worker_cv.notify_all();
    }
};

// The context given at attach is the Charger that these static hooks cast back to.
const SimI2cDevice kDevice = {
    Charger::on_start,
    Charger::on_write,
    Charger::on_read,
    Charger::on_stop,
};

Charger& charger() {
    // Never destroyed, since hooks and the worker keep its address, and destroying a thread object
    // that was not joined ends the process.
    static Charger* c = new Charger;
    return *c;
}

} // namespace

void sim_charger_start(void) {
    Charger& c = charger();
    {
        std::lock_guard<std::mutex> attach(c.attach_mutex);
        bool present;
        {
            std::lock_guard<std::recursive_mutex> guard(c.mutex);
            // A second start leaves here, before it could add the listener twice or replace a
            // running thread.
            if (c.attached)
                return;
            c.attached = true;
            present = c.present;
            // Driven outright, because update_line touches the pin only when the level changes.
            sim_gpio_drive(kIrqPort, kIrqPin, c.irq_low ? 0 : 1);
            c.refresh();
        }
        if (present)
            sim_i2c_attach(SIM_CHARGER_I2C_ADDRESS, &kDevice, &c);
    }
    sim_battery_add_listener(Charger::battery_changed, &c);
    // The listener is removed at each stop, but the deadline stays registered, so repeated starts
    // must add it only once.
    static std::once_flag deadline_registered;
    std::call_once(deadline_registered, [&c] {
        host_time_add_deadline(Charger::next_tick, Charger::wake_worker, &c);
    });
    std::lock_guard<std::mutex> guard(c.worker_mutex);
    // An earlier stop leaves this true, and the new thread would end at once.
    c.worker_stop = false;
    c.worker = std::thread([&c] { c.worker_loop(); });
}

void sim_charger_stop(void) {
    Charger& c = charger();
    // Goes first, so battery changes stop reaching the charger before it is taken apart. A stop
    // without a start finds nothing to join or detach.
    sim_battery_remove_listener(Charger::battery_changed, &c);
    {
        std::lock_guard<std::mutex> guard(c.worker_mutex);
        // Set under the worker's mutex, so the worker cannot miss it between its check and its
        // wait. The block then frees the mutex, which the worker needs to leave its loop before
        // the join. The worker itself must not call this, as it would join itself.
        c.worker_stop = true;
        c.worker_cv.notify_all();
    }
    if (c.worker.joinable())
        c.worker.join();
    std::lock_guard<std::mutex> attach(c.attach_mutex);
    bool was_attached;
    {
        std::lock_guard<std::recursive_mutex> guard(c.mutex);
        was_attached = c.attached;
        c.attached = false;
        if (was_attached)
            sim_gpio_drive(kIrqPort, kIrqPin, -1);
    }
    if (was_attached)
        sim_i2c_detach(SIM_CHARGER_I2C_ADDRESS);
}

void sim_charger_reset(void) {
    Charger& c = charger();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    c.power_on();
    // Cleared so the refresh works from a blank status; the flags this raises are wiped below.
    std::fill(c.status, c.status + 5, 0);
    c.refresh();
    /* Power-on: what was sensed at once is not a change. */
    for (int i = 0; i < 6; i++)
        c.regs[RegFlag0 + i] = 0;
    // The refresh may have pulled the line low for those flags, so it is worked out again. The
    // edge count is zeroed last for the same reason.
    c.update_line();
    c.edges = 0;
}

// Before a start only the wish is stored, and the start attaches accordingly. An absent charger
// keeps its registers and still follows the battery.
void sim_charger_set_present(bool present) {
    Charger& c = charger();
    std::lock_guard<std::mutex> attach(c.attach_mutex);
    {
        std::lock_guard<std::recursive_mutex> guard(c.mutex);
        if (c.present == present)
            return;
        c.present = present;
        if (!c.attached)
            return;
    }
    if (present)
        sim_i2c_attach(SIM_CHARGER_I2C_ADDRESS, &kDevice, &c);
    else
        sim_i2c_detach(SIM_CHARGER_I2C_ADDRESS);
}

// Replaces an earlier request; a count of 0 ends the refusals.
void sim_charger_refuse_writes(uint8_t reg, uint32_t count) {
    Charger& c = charger();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    c.refused_reg = reg;
    c.refusals = count;
}

void sim_charger_set_part_information(uint8_t value) {
    Charger& c = charger();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    // The field survives a register reset, while the register shows the value at once.
    c.part_information = value;
    c.regs[RegPartInformation] = value;
}

void sim_charger_set_die_temperature(float celsius) {
    Charger& c = charger();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    // Reaches the ADC registers at the next refresh with the ADC on; NAN goes back to the derived
    // value.
    c.die_celsius = celsius;
}

// Shows the register as the last refresh or write left it and, unlike a bus read, clears no flags.
// Past the end it answers 0.
uint8_t sim_charger_peek(uint8_t reg) {
    Charger& c = charger();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    return reg < kRegisters ? c.regs[reg] : 0;
}

bool sim_charger_irq_asserted(void) {
    Charger& c = charger();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    return c.irq_low;
}

uint32_t sim_charger_irq_edges(void) {
    Charger& c = charger();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    return c.edges;
}

void sim_charger_set_power_handler(SimChargerPowerHandler handler) {
    // Null brings back the default handler, so there is always one to call.
    charger().handler.store(handler ? handler : sim_charger_cut_power);
}

SimChargerPowerCut sim_charger_power_pending(void) {
    Charger& c = charger();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    // Stays set while VBUS holds the action off, and turns 0 once it has been taken.
    return c.pending;
}

void sim_charger_describe(char* text, uint32_t size) {
    static const char* const states[8] = {
        "not charging", "trickle", "pre-charge", "fast", "taper", "?", "top-off", "done"};
    Charger& c = charger();
    std::lock_guard<std::recursive_mutex> guard(c.mutex);
    // Brings the readings up to date like a bus transaction, so it can also set flags and pull the
    // line low. The mutex stays held while `r` refers to `last`.
    c.refresh();
    const SimBatteryReadings& r = c.last;
    const SimBatteryChargerSettings s = c.settings();
    snprintf(
        text,
        size,
        "vbus=%s %umV %umA battery=%s %.1f%% %umV %dmA load=%umA vsys=%umV charger=%s "
        "charge=%s ichg=%umA vreg=%umV iindpm=%umA adc=%s irq=%s",
        r.vbus_present ? "on" : "off",
        (unsigned)r.vbus_mv,
        (unsigned)r.ibus_ma,
        r.battery_present ? "present" : "absent",
        r.level_percent,
        (unsigned)r.vbat_mv,
        (int)r.ibat_ma,
        (unsigned)r.load_ma,
        (unsigned)r.vsys_mv,
        states[r.charge_state & 7],
        s.charge_enabled ? "on" : "off",
        (unsigned)s.charge_current_ma,
        (unsigned)s.charge_voltage_mv,
        (unsigned)s.input_current_limit_ma,
        (c.regs[RegAdcControl] & 0x80) ? "on" : "off",
        c.irq_low ? "low" : "high"
    );
}
