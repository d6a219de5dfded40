/* Battery cell and charging over simulated time. The cell is an open-circuit curve over its state
 * of charge with a series resistance; the charger feeds the system load from VBUS first and
 * charges with what is left, in constant current up to its regulation voltage, then with the
 * current tapering as the cell fills, until it falls below the termination current. State moves
 * in steps of at most one simulated second, so a long jump in time crosses the phases in order. */

#include "sim_battery.h"

#include "sim_usb_source.h"

#include <freertos_host.h>

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Milliamperes times ohms give millivolts directly: 1000 mA moves the cell's terminal voltage by
// 65 mV.
const double kSeriesOhm = 0.065;
const double kConverterEfficiency = 0.9;
const uint64_t kMaxStepMs = 1000;
// This and the precharge threshold are compared with the open-circuit voltage, not with the
// terminal voltage.
const uint32_t kTrickleBelowMv = 2200;
const uint32_t kTrickleCurrentMa = 100;
const uint32_t kPrechargeBelowMv = 3000;
const uint32_t kRechargeDropMv = 200;
const uint32_t kMinimalSystemMv = 3500;
const uint32_t kSystemAboveBatteryMv = 50;
/* The level is written back once it moved this much. */
const double kSaveStepPercent = 0.1;

/* Open-circuit mV at 0 %, 5 %, ... 100 %. */
const uint16_t kOpenCircuit[21] = {
    2620, 2993, 3137, 3233, 3329, 3414, 3482, 3548, 3595, 3664, 3727,
    3777, 3819, 3855, 3892, 3949, 4009, 4056, 4081, 4106, 4195,
};

// The values are given by position, so their order must follow the fields of the struct.
const SimBatteryChargerSettings kPowerOnSettings = {
    true,
    false,
    1000,
    4200,
    3000,
    120,
    200,
};

struct Listener {
    SimBatteryListener callback;
    void* context;
};

// Interpolates between table points 5 % apart. At 82 %, i is 16 and t is 0.4, so the result is
// 4009 + 47 x 0.4, or about 4028 mV. At 100 % the index is held at 19 and t becomes 1, which gives
// the last entry without reading past it.
double open_circuit(double percent) {
    percent = std::clamp(percent, 0.0, 100.0);
    const int i = std::min(19, (int)(percent / 5.0));
    const double t = (percent - 5.0 * i) / 5.0;
    return kOpenCircuit[i] + (kOpenCircuit[i + 1] - kOpenCircuit[i]) * t;
}

// The whole simulated cell behind one mutex. Callers hold the mutex around every method, including
// evaluate() and step(); only the constructor runs without it, when nobody else can have the
// object yet.
class Battery {
  public:
    Battery() {
        reset_locked();
    }

    std::mutex mutex;
    std::vector<Listener> listeners;

    bool present;
    double capacity_mah;
    double charge_mah;
    uint32_t load_ma;
    float temperature_c;
    SimBatteryChargerSettings settings;
    bool terminated;
    uint64_t last_tick;
    bool source_watched = false;
    /* VBUS as last seen. */
    bool vbus_present;
    uint32_t vbus_mv;
    uint32_t source_limit_ma;
    std::string state_path;
    // No real level is negative, so the first advance with a state file always saves.
    double saved_level = -1.0;

    // Writes a side file and renames it over the old one only after a successful close, so a write
    // cut short leaves the previous state readable. Without a state path nothing is saved.
    void save_locked() {
        if (state_path.empty())
            return;
        const std::string temporary = state_path + ".new";
        FILE* f = fopen(temporary.c_str(), "w");
        if (!f)
            return;
        fprintf(
            f,
            "present %d\nlevel %.3f\nload %u\ncapacity %.0f\n",
            present ? 1 : 0,
            level(),
            (unsigned)load_ma,
            capacity_mah
        );
        const bool written = fclose(f) == 0;
        if (written)
            rename(temporary.c_str(), state_path.c_str());
        saved_level = level();
    }

    // Returns false on an unknown key, a value out of range or malformed text; the lines read
    // before that stay applied.
    bool load_locked() {
        FILE* f = fopen(state_path.c_str(), "r");
        if (!f)
            return true; /* a new data folder */
        char key[16];
        double value;
        bool ok = true;
        while (ok && fscanf(f, "%15s %lf", key, &value) == 2) {
            const std::string k = key;
            if (k == "present")
                present = value != 0.0;
            else if (k == "level" && value >= 0.0 && value <= 100.0)
                charge_mah = value * capacity_mah / 100.0;
            else if (k == "load" && value >= 0.0 && value <= 5000.0)
                load_ma = (uint32_t)value;
            else if (k == "capacity" && value >= 1.0 && value <= 100000.0) {
                // Capacity comes after the level in the file, so the percentage is carried over:
                // 50 % read against 2000 mAh is 1000 mAh, and a capacity of 3000 makes it 1500.
                const double l = level();
                capacity_mah = value;
                charge_mah = l * capacity_mah / 100.0;
            } else
                ok = false;
        }
        // The loop also ends on text that is no key and number; only the end of the file counts as
        // success.
        ok = ok && feof(f);
        fclose(f);
        return ok;
    }

    // Dropping the path detaches the battery from its file until the next start. Listeners and the
    // watch on the cable stay.
    void reset_locked() {
        state_path.clear();
        saved_level = -1.0;
        present = true;
        capacity_mah = 2000.0;
        charge_mah = 0.8 * capacity_mah;
        load_ma = 150;
        temperature_c = 25.0f;
        settings = kPowerOnSettings;
        terminated = false;
        last_tick = host_time_tick64();
        vbus_present = false;
        vbus_mv = 0;
        source_limit_ma = 0;
        refresh_source_locked();
    }

    void refresh_source_locked() {
        vbus_present = sim_usb_source_vbus_present();
        vbus_mv = vbus_present ? sim_usb_source_vbus_mv() : 0;
        source_limit_ma = vbus_present ? sim_usb_source_current_limit_ma() : 0;
    }

    double level() const {
        return 100.0 * charge_mah / capacity_mah;
    }

    /* The whole picture at this moment, without moving time. */
    SimBatteryReadings evaluate() const {
        SimBatteryReadings r = {};
        r.vbus_present = vbus_present;
        r.vbus_mv = vbus_mv;
        r.battery_present = present;
        r.battery_temperature_c = temperature_c;
        r.level_percent = level();
        r.load_ma = load_ma;
        const double ocv = open_circuit(level());
        // In high-impedance mode VBUS is still reported as present, but it carries nothing.
        const bool input = vbus_present && !settings.input_hiz;

        double ibat = 0.0; /* mA, positive into the cell */
        SimBatteryChargeState state = SimBatteryChargeNot;
        if (input && present && settings.charge_enabled) {
            if (terminated) {
                state = SimBatteryChargeTermination;
            } else if (ocv < kTrickleBelowMv) {
                state = SimBatteryChargeTrickle;
                ibat = kTrickleCurrentMa;
            } else if (ocv < kPrechargeBelowMv) {
                state = SimBatteryChargePre;
                ibat = settings.precharge_current_ma;
            } else {
                const double cc = settings.charge_current_ma;
                // Constant current lasts until the drop over the resistance reaches the regulation
                // voltage: with 1000 mA and 4200 mV, up to 4135 mV open-circuit. Beyond that the
                // current is what the remaining difference drives, so 4180 mV leaves about 308 mA.
                if (ocv + cc * kSeriesOhm < settings.charge_voltage_mv) {
                    state = SimBatteryChargeFast;
                    ibat = cc;
                } else {
                    state = SimBatteryChargeTaper;
                    ibat = std::max(0.0, (settings.charge_voltage_mv - ocv) / kSeriesOhm);
                    ibat = std::min(ibat, cc);
                }
            }
        }

        double vsys = 0.0;
        double ibus = 0.0;
        if (input) {
            const double limit = std::min<double>(settings.input_current_limit_ma, source_limit_ma);
            const double vbat_guess = present ? ocv + ibat * kSeriesOhm : 0.0;
            // The current to the system follows from the input power. With 500 mA at 5000 mV and a
            // system voltage of 3750 mV, 90 % efficiency gives 600 mA; a load of 150 mA leaves 450
            // mA for the cell, and a load of 800 mA takes 200 mA out of it.
            vsys = std::max<double>(kMinimalSystemMv, vbat_guess + kSystemAboveBatteryMv);
            /* What the input can carry into the system side, after the load. */
            const double available = limit * vbus_mv * kConverterEfficiency / vsys - load_ma;
            if (present) {
                if (available < ibat)
                    ibat = available; /* negative: the cell helps the input */
            }
            // Only current into the cell adds to the draw. The lower bound of 1 mV keeps the
            // division defined when VBUS reads 0.
            const double drawn = (load_ma + std::max(0.0, ibat)) * vsys /
                                 (std::max<uint32_t>(vbus_mv, 1) * kConverterEfficiency);
            ibus = std::min(drawn, limit);
        } else if (present) {
            ibat = -(double)load_ma;
        }
        if (!present)
            ibat = 0.0;
        if (present && charge_mah <= 0.0 && ibat < 0.0)
            ibat = 0.0; /* empty: the cell has nothing more to give */

        const double vbat = present ? std::max(0.0, ocv + ibat * kSeriesOhm) : 0.0;
        // Without input the system runs from the cell, 20 mV below its terminals, or has no
        // voltage at all.
        if (!input)
            vsys = present ? std::max(0.0, vbat - 20.0) : 0.0;
        r.vbat_mv = (uint32_t)std::lround(vbat);
        r.ibat_ma = (int32_t)std::lround(ibat);
        r.vsys_mv = (uint32_t)std::lround(vsys);
        r.ibus_ma = (uint32_t)std::lround(ibus);
        r.charge_state = state;
        return r;
    }

    // Takes the current at the start of the step as constant over it, which is why steps are kept
    // short. A step of 0 ms moves no charge but still settles whether charging has ended or starts
    // again.
    void step(double dt_ms) {
        SimBatteryReadings r = evaluate();
        /* The taper current itself ends the charge, not a source too weak to carry it. */
        if (r.charge_state == SimBatteryChargeTaper &&
            (settings.charge_voltage_mv - open_circuit(level())) / kSeriesOhm <
                settings.termination_current_ma) {
            terminated = true;
            // Evaluated again because the current is now zero or a discharge; the old reading
            // would still add taper charge.
            r = evaluate();
        }
        // Milliamperes times milliseconds over 3600000 are mAh: 1000 mA for one second adds about
        // 0.28 mAh.
        charge_mah += r.ibat_ma * dt_ms / 3600000.0;
        charge_mah = std::clamp(charge_mah, 0.0, capacity_mah);
        /* Charging starts again once the cell has dropped below the recharge threshold. */
        if (terminated) {
            const bool charging_possible =
                vbus_present && !settings.input_hiz && present && settings.charge_enabled;
            // Losing the input or the cell, or charging being switched off, also clears the
            // termination, so a new charge can begin. With a 4200 mV target the cell itself has to
            // fall below 4000 mV.
            if (!charging_possible ||
                open_circuit(level()) < settings.charge_voltage_mv - kRechargeDropMv)
                terminated = false;
        }
    }

    // Brings the state up to the present: 2500 ms are taken as steps of 1000, 1000 and 500. A
    // clock that stood still or went back counts as no time.
    void advance_locked() {
        const uint64_t now = host_time_tick64();
        uint64_t elapsed = now > last_tick ? now - last_tick : 0;
        last_tick = now;
        while (elapsed > 0) {
            const uint64_t dt = std::min(elapsed, kMaxStepMs);
            step((double)dt);
            elapsed -= dt;
        }
        /* Settles a termination reached without time passing (a new level, for one). */
        step(0.0);
        if (std::fabs(level() - saved_level) >= kSaveStepPercent)
            save_locked();
    }
};

// Never freed, so it can still be used while the program's static objects are destroyed.
Battery& battery() {
    static Battery* b = new Battery;
    return *b;
}

// Listeners are called from a copy and without the mutex, so a callback can read the battery,
// which takes the same mutex. It must not be called with the mutex held.
void notify() {
    std::vector<Listener> copy;
    {
        std::lock_guard<std::mutex> guard(battery().mutex);
        copy = battery().listeners;
    }
    for (const Listener& l : copy)
        l.callback(l.context);
}

void source_changed(void*) {
    {
        Battery& b = battery();
        std::lock_guard<std::mutex> guard(b.mutex);
        // The time up to now passed under the old VBUS, so it is settled before the new values are
        // read.
        b.advance_locked();
        b.refresh_source_locked();
        b.step(0.0);
    }
    notify();
}

/* Follows the cable from the first use on. */
Battery& watched() {
    Battery& b = battery();
    bool add = false;
    {
        std::lock_guard<std::mutex> guard(b.mutex);
        if (!b.source_watched) {
            b.source_watched = true;
            add = true;
        }
    }
    if (add)
        sim_usb_source_add_listener(source_changed, nullptr);
    return b;
}

// The common path of the setters: settle the past under the old values, apply the change, settle
// its effect without moving time, save, and notify once the mutex is free.
template <typename F> void change(F&& f) {
    {
        Battery& b = watched();
        std::lock_guard<std::mutex> guard(b.mutex);
        b.advance_locked();
        f(b);
        b.step(0.0);
        b.save_locked();
    }
    notify();
}

} // namespace

bool sim_battery_start(const char* data_dir) {
    bool ok;
    {
        Battery& b = watched();
        std::lock_guard<std::mutex> guard(b.mutex);
        b.advance_locked();
        // Set only after the advance, which may save: with the path in place earlier, the old
        // state could overwrite the file before it is read.
        b.state_path = std::string(data_dir) + "/battery.txt";
        ok = b.load_locked();
        b.step(0.0);
        b.save_locked();
    }
    notify();
    return ok;
}

void sim_battery_reset(void) {
    change([](Battery& b) { b.reset_locked(); });
}

void sim_battery_set_present(bool present) {
    change([present](Battery& b) { b.present = present; });
}

void sim_battery_set_level(double percent) {
    // Clearing the termination lets the closing step decide afresh. A level of 100 % is 4195 mV,
    // which under a 4200 mV target drives only about 77 mA, so a higher termination current ends
    // the charge at once.
    change([percent](Battery& b) {
        b.charge_mah = std::clamp(percent, 0.0, 100.0) * b.capacity_mah / 100.0;
        b.terminated = false;
    });
}

void sim_battery_set_load_ma(uint32_t load_ma) {
    change([load_ma](Battery& b) { b.load_ma = load_ma; });
}

void sim_battery_set_capacity_mah(uint32_t capacity_mah) {
    change([capacity_mah](Battery& b) {
        // The percentage is kept and the charge scaled to it. At least 1 mAh, because level()
        // divides by the capacity.
        const double level = b.level();
        b.capacity_mah = std::max<uint32_t>(capacity_mah, 1);
        b.charge_mah = level * b.capacity_mah / 100.0;
    });
}

void sim_battery_set_temperature_c(float celsius) {
    change([celsius](Battery& b) { b.temperature_c = celsius; });
}

// Time up to now is counted under the old settings. Unlike the other setters this does not notify
// the listeners.
void sim_battery_set_charger(const SimBatteryChargerSettings* settings) {
    Battery& b = watched();
    std::lock_guard<std::mutex> guard(b.mutex);
    b.advance_locked();
    b.settings = *settings;
    b.step(0.0);
}

void sim_battery_get_charger(SimBatteryChargerSettings* settings) {
    Battery& b = battery();
    std::lock_guard<std::mutex> guard(b.mutex);
    *settings = b.settings;
}

void sim_battery_read(SimBatteryReadings* readings) {
    Battery& b = watched();
    std::lock_guard<std::mutex> guard(b.mutex);
    // Reading moves the simulation forward, so it can change the charge, end charging and write
    // the state file.
    b.advance_locked();
    *readings = b.evaluate();
}

uint32_t sim_battery_open_circuit_mv(double percent) {
    return (uint32_t)std::lround(open_circuit(percent));
}

void sim_battery_add_listener(SimBatteryListener listener, void* context) {
    Battery& b = battery();
    std::lock_guard<std::mutex> guard(b.mutex);
    b.listeners.push_back({listener, context});
}

void sim_battery_remove_listener(SimBatteryListener listener, void* context) {
    Battery& b = battery();
    std::lock_guard<std::mutex> guard(b.mutex);
    // Removes every entry with this pair of callback and context; a pair that was never added
    // changes nothing.
    b.listeners.erase(
        std::remove_if(
            b.listeners.begin(),
            b.listeners.end(),
            [&](const Listener& l) { return l.callback == listener && l.context == context; }
        ),
        b.listeners.end()
    );
}
