/* The real-time clock and the tamper block's backup registers, both in the backup domain. The
 * calendar counts in BCD on the kernel tick (one RTC second per (PREDIV_A + 1) (PREDIV_S + 1)
 * cycles of the 32.768 kHz crystal), with month lengths, the leap years of a two-digit year
 * (every fourth, 00 included), the rollover from 99 to 00 and a weekday that steps at midnight.
 * It runs while its clock is enabled from a ready LSE and it is not in initialisation mode.
 * Writes need backup-domain access (PWR DBPR DBP); calendar writes also need the unlock keys and
 * initialisation mode. Reading TR freezes DR until DR is read. The calendar position, the
 * clock controller's backup-domain bits and the backup registers are kept in the data folder; a
 * backup-domain reset (BDRST) is not modelled, since only a chip whose domain lost power (a new
 * data folder, already blank) takes the path that pulses it. */

#include "sim_buses.h"
#include "sim_buses_i.h"
#include "sim_chip_i.h"
#include "stm32u5xx.h"

#include "freertos_host.h"

#include <cstdio>

RTC_TypeDef sim_rtc;
TAMP_TypeDef sim_tamp;

namespace {

const uint32_t kApbGateMask = 1u << 21; /* APB3ENR / APB3RSTR: RTC and TAMP */
const uint32_t kCycleDays = 36525;      /* 100 two-digit years */
const uint32_t kStateMagic = 0x52544331u;

struct Calendar {
    uint32_t year; /* 0 to 99 */
    uint32_t month, day, hour, minute, second;
};

bool leap(uint32_t year) {
    return year % 4 == 0;
}

uint32_t month_days(uint32_t year, uint32_t month) {
    static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 31;
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

uint32_t bcd(uint32_t value) {
    return ((value / 10) << 4) | (value % 10);
}

uint32_t from_bcd(uint32_t value) {
    return ((value >> 4) & 0xF) * 10 + (value & 0xF);
}

/* Seconds since 00-01-01 00:00:00 of the cycle. */
uint64_t to_seconds(const Calendar& c) {
    uint64_t days = 0;
    for (uint32_t y = 0; y < c.year % 100; y++)
        days += leap(y) ? 366 : 365;
    for (uint32_t m = 1; m < c.month && m <= 12; m++)
        days += month_days(c.year, m);
    days += (c.day ? c.day - 1 : 0);
    return days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

Calendar from_seconds(uint64_t seconds) {
    Calendar c;
    uint64_t days = (seconds / 86400) % kCycleDays;
    const uint64_t rest = seconds % 86400;
    c.hour = (uint32_t)(rest / 3600);
    c.minute = (uint32_t)(rest / 60 % 60);
    c.second = (uint32_t)(rest % 60);
    c.year = 0;
    while (days >= (leap(c.year) ? 366u : 365u)) {
        days -= leap(c.year) ? 366 : 365;
        c.year++;
    }
    c.month = 1;
    while (days >= month_days(c.year, c.month)) {
        days -= month_days(c.year, c.month);
        c.month++;
    }
    c.day = (uint32_t)days + 1;
    return c;
}

struct RtcState {
    uint32_t magic;
    uint32_t weekday_base; /* weekday (1 to 7) on day_base */
    uint64_t millis;       /* calendar position in RTC milliseconds */
    uint64_t day_base;     /* millis / 86400000 when the weekday was set */
    uint32_t prer;
    uint32_t cr;
    uint32_t bdcr; /* the clock controller's backup-domain bits */
};

/* The part of RCC BDCR that lives in the backup domain. */
const uint32_t kBdcrBackupBits = RCC_BDCR_LSEON | RCC_BDCR_LSEBYP | RCC_BDCR_LSEDRV |
                                 RCC_BDCR_LSESYSEN | RCC_BDCR_RTCSEL | RCC_BDCR_RTCEN;

class RtcModel : public SimModel {
  public:
    RtcModel() {
        sim_bind_registers(&sim_rtc, this);
        sim_bind_registers(&sim_tamp, this);
        sim_bus_register(&sim_rtc, sizeof(sim_rtc));
        state.magic = kStateMagic;
        state.weekday_base = 1;
        state.millis = 0;
        state.day_base = 0;
        state.prer = (127u << RTC_PRER_PREDIV_A_Pos) | 255u;
        state.cr = 0;
        state.bdcr = 0;
        base_tick = 0;
    }

    bool clocked() const {
        return sim_gate_on(sim_rcc.APB3ENR, sim_rcc.APB3RSTR, kApbGateMask);
    }

    bool domain_writable() const {
        return sim_pwr.DBPR.load() & PWR_DBPR_DBP;
    }

    bool counting() const {
        const uint32_t bdcr = sim_rcc.BDCR.load();
        return (bdcr & RCC_BDCR_RTCEN) && (bdcr & RCC_BDCR_RTCSEL) == RCC_BDCR_RTCSEL_LSE &&
               (bdcr & RCC_BDCR_LSERDY) && !in_init;
    }

    /* RTC milliseconds per kernel millisecond, from the prescalers. */
    uint64_t advance(uint64_t ticks) const {
        const uint64_t a = ((state.prer & RTC_PRER_PREDIV_A) >> RTC_PRER_PREDIV_A_Pos) + 1;
        const uint64_t s = (state.prer & RTC_PRER_PREDIV_S) + 1;
        return ticks * 32768u / (a * s);
    }

    /* Brings the position up to now; time counts only while the clock ran at the last look. */
    void update() {
        const uint64_t now = host_time_tick64();
        if (was_counting)
            state.millis += advance(now - base_tick);
        base_tick = now;
        was_counting = counting();
    }

    uint32_t weekday() const {
        const uint64_t day = state.millis / 86400000u;
        return (uint32_t)((state.weekday_base - 1 + (day - state.day_base) % 7) % 7) + 1;
    }

    uint64_t seconds() const {
        return state.millis / 1000;
    }

    uint32_t tr_now() const {
        const Calendar c = from_seconds(state.millis / 1000);
        return (bcd(c.hour) << 16) | (bcd(c.minute) << 8) | bcd(c.second);
    }

    uint32_t dr_now() const {
        const Calendar c = from_seconds(state.millis / 1000);
        return (bcd(c.year) << 16) | (weekday() << RTC_DR_WDU_Pos) | (bcd(c.month) << 8) |
               bcd(c.day);
    }

    void set_calendar(const Calendar& c, uint32_t wday) {
        state.millis = to_seconds(c) * 1000;
        state.day_base = state.millis / 86400000u;
        state.weekday_base = (wday >= 1 && wday <= 7) ? wday : 1;
        base_tick = host_time_tick64();
        save();
    }

    /* Leaving initialisation mode: the calendar starts from TR and DR as written. */
    void load_written() {
        const uint32_t tr = sim_rtc.TR.raw();
        const uint32_t dr = sim_rtc.DR.raw();
        Calendar c;
        c.hour = from_bcd((tr >> 16) & 0x3F) % 24;
        c.minute = from_bcd((tr >> 8) & 0x7F) % 60;
        c.second = from_bcd(tr & 0x7F) % 60;
        c.year = from_bcd((dr >> 16) & 0xFF) % 100;
        c.month = from_bcd((dr >> 8) & 0x1F);
        if (c.month < 1 || c.month > 12)
            c.month = 1;
        c.day = from_bcd(dr & 0x3F);
        if (c.day < 1)
            c.day = 1;
        if (c.day > month_days(c.year, c.month))
            c.day = month_days(c.year, c.month);
        set_calendar(c, (dr >> RTC_DR_WDU_Pos) & 7);
    }

    void save() {
        state.bdcr = sim_rcc.BDCR.load() & kBdcrBackupBits;
        RtcState copy = state;
        sim_chip_state_save("rtc.bin", &copy, sizeof(copy));
        saved_second = state.millis / 1000;
    }

    void save_backup_registers() {
        uint32_t words[TAMP_BKP_COUNT];
        SimReg* bkp = &sim_tamp.BKP0R;
        for (uint32_t i = 0; i < TAMP_BKP_COUNT; i++)
            words[i] = bkp[i].raw();
        sim_chip_state_save("backup_registers.bin", words, sizeof(words));
    }

    bool is_backup_register(const SimReg& reg) const {
        const SimReg* first = &sim_tamp.BKP0R;
        return &reg >= first && &reg < first + TAMP_BKP_COUNT;
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (!clocked())
            return 0;
        if (&reg == &sim_rtc.TR) {
            if (in_init)
                return stored;
            update();
            shadow_dr = dr_now();
            dr_frozen = true;
            if (state.millis / 1000 != saved_second)
                save();
            return tr_now();
        }
        if (&reg == &sim_rtc.DR) {
            if (in_init)
                return stored;
            if (dr_frozen) {
                dr_frozen = false;
                return shadow_dr;
            }
            update();
            return dr_now();
        }
        if (&reg == &sim_rtc.ICSR) {
            uint32_t value = stored & ~(RTC_ICSR_INIT | RTC_ICSR_INITF | RTC_ICSR_RSF);
            if (in_init)
                value |= RTC_ICSR_INIT | RTC_ICSR_INITF;
            else if (!rsf_cleared || counting())
                value |= RTC_ICSR_RSF; /* shadow registers resynchronised */
            rsf_cleared = false;
            return value;
        }
        if (&reg == &sim_rtc.PRER)
            return state.prer;
        if (&reg == &sim_rtc.CR)
            return state.cr;
        if (&reg == &sim_rtc.WPR)
            return 0;
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (!clocked() || !domain_writable())
            return old;
        if (is_backup_register(reg)) {
            reg.set_raw(value);
            save_backup_registers();
            return value;
        }
        if (&reg == &sim_rtc.WPR) {
            const uint32_t key = value & 0xFF;
            if (key == RTC_WPR_KEY1)
                key_step = 1;
            else if (key == RTC_WPR_KEY2 && key_step == 1)
                key_step = 2;
            else
                key_step = 0;
            return 0;
        }
        const bool unlocked = key_step == 2;
        if (&reg == &sim_rtc.ICSR) {
            if (!unlocked)
                return old;
            const bool want_init = value & RTC_ICSR_INIT;
            if (want_init && !in_init) {
                update();
                sim_rtc.TR.set_raw(tr_now());
                sim_rtc.DR.set_raw(dr_now());
                in_init = true;
            } else if (!want_init && in_init) {
                in_init = false;
                load_written();
                update();
            }
            if (!(value & RTC_ICSR_RSF))
                rsf_cleared = true;
            return value & ~(RTC_ICSR_INITF | RTC_ICSR_RSF);
        }
        if (&reg == &sim_rtc.TR || &reg == &sim_rtc.DR || &reg == &sim_rtc.PRER) {
            /* The calendar and its prescalers take writes only in initialisation mode. */
            if (!unlocked || !in_init)
                return old;
            if (&reg == &sim_rtc.PRER) {
                state.prer = value & (RTC_PRER_PREDIV_A | RTC_PRER_PREDIV_S);
                return state.prer;
            }
            return value & (&reg == &sim_rtc.TR ? RTC_TR_RESERVED_MASK : RTC_DR_RESERVED_MASK);
        }
        if (&reg == &sim_rtc.CR) {
            if (!unlocked)
                return old;
            state.cr = value;
            save();
            return value;
        }
        return value;
    }

    RtcState state;
    uint64_t base_tick;
    uint64_t saved_second = ~0ull;
    uint32_t shadow_dr = 0;
    uint32_t key_step = 0;
    bool dr_frozen = false;
    bool in_init = false;
    bool rsf_cleared = false;
    bool was_counting = false;
};

RtcModel& model = *new RtcModel;

} // namespace

void sim_rtc_state_load(void) {
    uint32_t bdcr_bits = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(model.lock());
        RtcState loaded;
        if (sim_chip_state_load("rtc.bin", &loaded, sizeof(loaded)) && loaded.magic == kStateMagic) {
            model.state = loaded;
            model.base_tick = host_time_tick64();
            bdcr_bits = loaded.bdcr & kBdcrBackupBits;
        }
        uint32_t words[TAMP_BKP_COUNT];
        SimReg* bkp = &sim_tamp.BKP0R;
        const bool have = sim_chip_state_load("backup_registers.bin", words, sizeof(words));
        for (uint32_t i = 0; i < TAMP_BKP_COUNT; i++)
            bkp[i].set_raw(have ? words[i] : 0);
    }
    /* The crystal and the clock's source survive a reset with the backup domain. Written with
     * the RTC's lock released: the clock control's write tells every peripheral model of its
     * gates, and those models take their own locks. */
    if (bdcr_bits)
        sim_rcc.BDCR = sim_rcc.BDCR | bdcr_bits;
}

void sim_rtc_state_save(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.update();
    model.save();
}

void sim_rtc_set(
    uint16_t year,
    uint8_t month,
    uint8_t day,
    uint8_t hour,
    uint8_t minute,
    uint8_t second,
    uint8_t weekday
) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    Calendar c;
    c.year = year % 100;
    c.month = month;
    c.day = day;
    c.hour = hour;
    c.minute = minute;
    c.second = second;
    model.update();
    model.set_calendar(c, weekday);
}

std::string sim_rtc_describe(void) {
    std::lock_guard<std::recursive_mutex> guard(model.lock());
    model.update();
    const Calendar c = from_seconds(model.seconds());
    char text[32];
    snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", 2000u + (unsigned)c.year, (unsigned)c.month,
             (unsigned)c.day, (unsigned)c.hour, (unsigned)c.minute, (unsigned)c.second);
    return text;
}
