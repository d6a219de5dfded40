/*
 * Simulates the light sensor as one global register file, reached by the I2C bus through three
 * callbacks and by tests and the control command through the public functions. One mutex guards
 * that state, and the helpers that touch registers or counts expect the caller to hold it. No
 * timer runs: measurements are worked out on demand, when a read transfer starts, the control
 * register is written or a data register is inspected. The light setting and the registers are
 * separate, so a register reset leaves the light as it was.
 */
#include "light_sensor_model.h"

#include <sim_buses.h>

#include <freertos_host.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

const uint8_t kAddress = 0x29;
const uint8_t kCmd = 0x80;
const uint8_t kSpecial = 0x60; /* command bits 6:5 = 11 */
const uint8_t kSpecialReset = 0x04;
const uint8_t kSpecialInterruptReset = 0x01;

const uint8_t kControl = 0x00;
const uint8_t kTiming = 0x01;
const uint8_t kInterrupt = 0x02;
const uint8_t kGain = 0x07;
const uint8_t kId = 0x12;
const uint8_t kData0 = 0x14;

const uint8_t kControlPower = 0x01;
const uint8_t kControlAdcEn = 0x02;
const uint8_t kControlOneTime = 0x08;
const uint8_t kControlAdcValid = 0x10;
const uint8_t kControlWritable = 0x0F;

struct Sensor {
    std::mutex mutex;
    uint8_t regs[0x20] = {};
    uint8_t pointer = 0;
    // Set by a write start: the next byte is then a command, and later bytes of the transfer are
    // register data.
    bool expect_command = false;
    bool attached = false;
    bool absent = false;
    uint32_t fail_reads = 0;
    double lux = 300.0;
    double ratio = 0.1;
    bool fixed = false;
    uint16_t fixed0 = 0, fixed1 = 0;
    // When the ADC was first seen on, by both clocks; meaningful only while adc_on is true.
    uint64_t adc_since_ns = 0;
    uint64_t adc_since_tick = 0;
    bool adc_on = false;
};

// Allocated and never freed, so the mutex outlives static destruction and a thread still running
// at exit can lock it.
Sensor& sensor = *new Sensor;

void reset_registers() {
    memset(sensor.regs, 0, sizeof(sensor.regs));
    sensor.regs[kTiming] = 0xDA;
    sensor.regs[0x05] = 0xFF; /* upper threshold 0xFFFF */
    sensor.regs[0x06] = 0xFF;
    sensor.regs[kId] = 0x70;
    sensor.pointer = 0;
    sensor.adc_on = false;
}

double integration_ms() {
    // The timing register counts down from 256: the default 0xDA gives 38 cycles of about 2.7 ms,
    // 102.57 ms in all, and 0xFF gives a single cycle.
    return (256 - sensor.regs[kTiming]) * 964 * 2.8e-3;
}

double gain() {
    static const double gains[4] = {1, 2, 64, 128};
    return gains[sensor.regs[kGain] & 3];
}

// Saturates as a 16-bit register must: 1000 lux at gain 128 and default timing works out near
// 125860 and becomes 65535.
uint16_t clamp_count(double v) {
    if (v <= 0)
        return 0;
    if (v >= 65535)
        return 65535;
    return (uint16_t)lround(v);
}

/* Inverse of the formula: the DATA0 that gives `lux` at DATA1 = ratio x DATA0. */
void counts_locked(uint16_t* d0, uint16_t* d1) {
    if (sensor.fixed) {
        *d0 = sensor.fixed0;
        *d1 = sensor.fixed1;
        return;
    }
    const double r = sensor.ratio;
    double coefficient;
    if (r < 0.26)
        coefficient = 1.290 - 2.733 * r;
    else if (r < 0.55)
        coefficient = 0.795 - 0.859 * r;
    else if (r < 1.09)
        coefficient = 0.510 - 0.345 * r;
    else if (r < 2.13)
        coefficient = 0.276 - 0.130 * r;
    else
        coefficient = 0.276; /* the formula reads 0 lux here whatever the counts */
    // The branch below 2.13 reaches zero near a ratio of 2.123, so this keeps the division from
    // giving a negative or infinite count.
    if (coefficient <= 0)
        coefficient = 0.276;
    const double scale = integration_ms() / 102.6 * gain();
    // With 300 lux, ratio 0.1, gain 1 and default timing: 300 x 0.9997 / 1.0167 = 294.98, so the
    // counts are 295 and 29. DATA1 is taken from the unclamped value, so it stays right when DATA0
    // saturates.
    const double data0 = sensor.lux * scale / coefficient;
    *d0 = clamp_count(data0);
    *d1 = clamp_count(data0 * r);
}

/* Data registers follow the light once an integration has passed with the ADC on. */
void refresh_data_locked() {
    const uint8_t control = sensor.regs[kControl];
    const bool on = (control & kControlPower) && (control & kControlAdcEn);
    // Switching off drops the valid flag but keeps the last counts, and the next switch-on starts
    // a new integration.
    if (!on) {
        sensor.adc_on = false;
        sensor.regs[kControl] &= (uint8_t)~kControlAdcValid;
        return;
    }
    const uint64_t now = host_time_fine_ns();
    const uint64_t tick = host_time_tick64();
    if (!sensor.adc_on) {
        sensor.adc_on = true;
        sensor.adc_since_ns = now;
        sensor.adc_since_tick = tick;
    }
    /* One integration on either clock: on manual time the tick can run ahead of the fine clock. */
    const double needed_ms = integration_ms();
    // Returns only while both clocks fall short: at default timing, 102.57 ms on the fine clock or
    // 103 ticks is enough. The start marks are not moved afterwards, so in continuous mode later
    // refreshes take the present light at once.
    if ((double)(now - sensor.adc_since_ns) < needed_ms * 1e6 &&
        (double)(tick - sensor.adc_since_tick) < ceil(needed_ms))
        return;
    uint16_t d0, d1;
    counts_locked(&d0, &d1);
    sensor.regs[kData0] = (uint8_t)(d0 & 0xFF);
    sensor.regs[kData0 + 1] = (uint8_t)(d0 >> 8);
    sensor.regs[kData0 + 2] = (uint8_t)(d1 & 0xFF);
    sensor.regs[kData0 + 3] = (uint8_t)(d1 >> 8);
    sensor.regs[kControl] |= kControlAdcValid;
    /* One-time mode powers the ADC down after its measurement. */
    if (control & kControlOneTime)
        sensor.regs[kControl] &= (uint8_t)~kControlAdcEn;
}

bool dev_start(void*, bool read) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    if (sensor.absent)
        return false;
    if (read) {
        // Each refused read uses up one of the count; reads refused because the sensor is absent
        // do not.
        if (sensor.fail_reads > 0) {
            sensor.fail_reads--;
            return false;
        }
        /* Both channels come from one moment of a read. */
        refresh_data_locked();
    }
    // A read start leaves the pointer alone, so it continues from the register selected by the
    // preceding command.
    sensor.expect_command = !read;
    return true;
}

bool dev_write(void*, uint8_t byte) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    if (sensor.expect_command) {
        sensor.expect_command = false;
        if (!(byte & kCmd))
            return false;
        if ((byte & kSpecial) == kSpecial) {
            const uint8_t special = byte & 0x1F;
            if (special == kSpecialReset)
                reset_registers();
            else if (special == kSpecialInterruptReset)
                sensor.regs[kControl] &= (uint8_t)~0x20;
            return true;
        }
        sensor.pointer = byte & 0x1F;
        return true;
    }
    const uint8_t reg = sensor.pointer & 0x1F;
    if (reg == kControl) {
        // Stores a measurement that finished under the old bits before they change. The refresh
        // after the write then starts timing at the moment of switch-on, or clears the valid flag
        // at switch-off.
        refresh_data_locked();
        sensor.regs[kControl] =
            (uint8_t)((sensor.regs[kControl] & ~kControlWritable) | (byte & kControlWritable));
        refresh_data_locked();
    } else if (reg == kTiming || reg == kInterrupt || (reg >= 0x03 && reg <= 0x06) || reg == kGain) {
        sensor.regs[reg] = byte;
    }
    // Moves on even when the register is read-only and the byte was dropped, so a longer write
    // stays aligned. After 0x1F it wraps to 0.
    sensor.pointer = (uint8_t)((sensor.pointer + 1) & 0x1F);
    return true;
}

uint8_t dev_read(void*) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    // No refresh here: a multi-byte read returns the counts stored at its start, so low and high
    // bytes match.
    const uint8_t value = sensor.regs[sensor.pointer & 0x1F];
    sensor.pointer = (uint8_t)((sensor.pointer + 1) & 0x1F);
    return value;
}

const SimI2cDevice device = {dev_start, dev_write, dev_read, nullptr};

} // namespace

// A second call without a stop does nothing. Only the registers are reset; light, fixed counts,
// absence and pending read failures survive a restart. The mutex is released before calling into
// the bus code.
void sim_light_sensor_start(void) {
    {
        std::lock_guard<std::mutex> guard(sensor.mutex);
        if (sensor.attached)
            return;
        sensor.attached = true;
        reset_registers();
    }
    sim_i2c_attach(kAddress, &device, nullptr);
}

void sim_light_sensor_stop(void) {
    sim_i2c_detach(kAddress);
    std::lock_guard<std::mutex> guard(sensor.mutex);
    sensor.attached = false;
}

void sim_light_sensor_set_lux(double lux) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    sensor.lux = lux < 0 ? 0 : lux;
    sensor.fixed = false;
}

void sim_light_sensor_set_ir_ratio(double ratio) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    sensor.ratio = ratio < 0 ? 0 : ratio;
    sensor.fixed = false;
}

double sim_light_sensor_lux(void) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    return sensor.lux;
}

double sim_light_sensor_ir_ratio(void) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    return sensor.ratio;
}

void sim_light_sensor_set_counts(uint16_t data0, uint16_t data1) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    sensor.fixed = true;
    sensor.fixed0 = data0;
    sensor.fixed1 = data1;
}

void sim_light_sensor_scenario_counts(uint16_t* data0, uint16_t* data1) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    counts_locked(data0, data1);
}

void sim_light_sensor_set_absent(bool absent) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    sensor.absent = absent;
}

void sim_light_sensor_fail_reads(uint32_t count) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    sensor.fail_reads = count;
}

uint8_t sim_light_sensor_register(uint8_t reg) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    if (reg >= kData0 && reg < kData0 + 4)
        refresh_data_locked();
    // Other registers come back as last stored, so the control register's valid flag can lag until
    // something triggers a refresh.
    return sensor.regs[reg & 0x1F];
}

bool sim_light_sensor_measuring(void) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    // Looks at the stored bits without a refresh: a one-time measurement whose time is up still
    // counts as measuring until the next refresh.
    const uint8_t control = sensor.regs[kControl];
    return (control & kControlPower) && (control & kControlAdcEn);
}

std::string sim_light_sensor_describe(void) {
    std::lock_guard<std::mutex> guard(sensor.mutex);
    uint16_t d0, d1;
    // These are the counts the light would give now, even when the data registers are older or the
    // ADC is off.
    counts_locked(&d0, &d1);
    const uint8_t control = sensor.regs[kControl];
    char text[200];
    snprintf(
        text,
        sizeof(text),
        "lux %.2f, ir ratio %.3f, counts %u/%u, %s%s",
        sensor.lux,
        sensor.ratio,
        (unsigned)d0,
        (unsigned)d1,
        sensor.absent                                              ? "not answering"
        : ((control & kControlPower) && (control & kControlAdcEn)) ? "measuring"
                                                                   : "powered down",
        sensor.fixed ? ", fixed counts" : ""
    );
    return text;
}
