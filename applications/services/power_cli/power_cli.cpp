/*
 * Serves the console command "power": the first word of the arguments picks a subcommand and the
 * remaining text goes to the branch that matches. The power record is opened once a subcommand was
 * read and closed at the single exit at the end, so the helpers get an open Power pointer and
 * leave by plain return. Numbers are checked as a whole word before they go to the service.
 * Power-off is the one subcommand that keeps asking, until it is accepted or the user stops it.
 */
#include "power_cli.h"

#include <stdio.h>

#include <cli/cli_args.h>
#include <cli/cli_command.h>
#include <property/property.h>

#include "core/kernel.h"
#include "core/record.h"
#include "power.h"

#define POWER_CLI_OFF_SETTLE_MS 100
#define POWER_CLI_OFF_RETRY_MS  1000
// The wait between two power-off tries is cut into steps of this length: 1000 ms gives ten looks
// at the terminal, so Ctrl-C is noticed within about 100 ms.
#define POWER_CLI_OFF_POLL_MS   100

static void power_cli_print_usage(void) {
    static const char* const lines[] = {
        "Usage:\r",
        "power <cmd> <args>\r",
        "Cmd list:\r",
        "\tinfo\t - power information\r",
        "\toff\t - shutdown power\r",
        "\treboot\t - reboot\r",
        "\tboot\t - reboot to DFU bootloader\r",
        "\tch\t - charge on/off\r",
        "\tch_current\t - charge current limit\r",
        "\tpd_info\t - USB PD info\r",
        "\tpd_set\t - Request USB PD profile\r",
    };
    for (const char* line : lines)
        printf("%s\n", line);
}

/* A whole-word decimal in [min, max]; "12x" is not one. */
static bool power_cli_read_number(RuvoString* args, int32_t min, int32_t max, int32_t* value) {
    // The first word must be the whole remaining text: for "12 5" the word is 2 characters long
    // and the text 4, so it is refused.
    size_t length = args_get_first_word_length(args);
    if (length == 0 || ruvo_string_size(args) != length)
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = ruvo_string_get_char(args, i);
        if (c < '0' || c > '9')
            return false;
    }
    if (!args_read_int_and_trim(args, value))
        return false;
    // Both limits are included: with 1 to 1500, the value 1500 passes and 1501 does not. *value is
    // written even when it is out of range, so callers may use it only after true.
    return *value >= min && *value <= max;
}

/* Waits for `ms` in steps; false as soon as the user pressed Ctrl-C or the terminal went. */
static bool power_cli_wait_unless_stopped(PipeSide* pipe, uint32_t ms) {
    // The terminal is checked before each sleep, so a key pressed during the last step is seen at
    // the start of the next call. A time that is no multiple of the step is rounded up: 250 ms
    // takes three steps, 300 ms.
    for (uint32_t waited = 0; waited < ms; waited += POWER_CLI_OFF_POLL_MS) {
        if (cli_is_pipe_broken_or_is_etx_next_char(pipe))
            return false;
        ruvo_delay_ms(POWER_CLI_OFF_POLL_MS);
    }
    return true;
}

/* The power-off is refused while USB power is present: the command waits for the cable to be
 * pulled, and a user who gives up (or whose terminal closed) ends the wait, so no power-off is
 * left pending for a later unplug. */
static void power_cli_off(PipeSide* pipe, Power* power) {
    printf("%s\n", "Disconnect USB for shutdown\r");
    fflush(stdout);
    ruvo_delay_ms(POWER_CLI_OFF_SETTLE_MS);
    while (!power_off(power)) {
        if (!power_cli_wait_unless_stopped(pipe, POWER_CLI_OFF_RETRY_MS))
            return;
    }
    ruvo_delay_ms(POWER_CLI_OFF_RETRY_MS);
}

// The whole remaining text has to match a mode, so "hw now" gives the usage text and no reboot. No
// argument means the same as "sw".
static void power_cli_reboot(Power* power, RuvoString* args) {
    PowerRebootMode mode;
    if (ruvo_string_empty(args) || ruvo_string_equal_str(args, "sw"))
        mode = PowerRebootNormal;
    else if (ruvo_string_equal_str(args, "hw"))
        mode = PowerRebootHardware;
    else if (ruvo_string_equal_str(args, "u5"))
        mode = PowerRebootNormalU5;
    else if (ruvo_string_equal_str(args, "917"))
        mode = PowerRebootNormal917;
    else {
        cli_print_usage("power reboot", "<sw|hw|u5|917>", ruvo_string_get_cstr(args));
        return;
    }
    // A reboot loses whatever stdio still holds, so it is flushed first.
    fflush(stdout);
    power_reboot(power, mode);
}

static void power_cli_boot(Power* power, RuvoString* args) {
    if (ruvo_string_equal_str(args, "u5")) {
        fflush(stdout);
        power_reboot(power, PowerRebootDfuU5);
    } else if (ruvo_string_equal_str(args, "917")) {
        power_reboot(power, PowerRebootDfu917);
    } else {
        cli_print_usage("power boot", "<u5|917>", ruvo_string_get_cstr(args));
    }
}

/* Pairs printed as "%-30s: %s", keys joined by '.'. */
static PropertyValueContext power_cli_property_context(void) {
    // The caller owns both strings and frees them after its last line of output. The last flag
    // starts as false and has to be set before the call that prints the final pair.
    PropertyValueContext ctx = {
        .key = ruvo_string_alloc(),
        .value = ruvo_string_alloc(),
        .out = property_value_print,
        .sep = '.',
        .last = false,
        .context = NULL,
    };
    return ctx;
}

static void power_cli_info(Power* power) {
    PowerInfo info;
    power_get_info(power, &info);
    PropertyValueContext ctx = power_cli_property_context();
    // The full flag counts only while charging is reported; without that the state is
    // "discharging" even at full charge.
    const char* state = info.is_charging ? (info.is_full_charged ? "charged" : "charging")
                                         : "discharging";
    property_value_out(&ctx, NULL, 1, "state", state);
    // The number after the format says how many key parts follow, and the values come after them:
    // 2, "BAT", "level" gives the key BAT.level. The arguments are variadic, so count, format and
    // casts have to agree.
    property_value_out(&ctx, "%u%%", 2, "BAT", "level", (unsigned)info.charge);
    property_value_out(&ctx, "%u mV", 2, "BAT", "voltage", (unsigned)info.voltage_battery);
    property_value_out(&ctx, "%d mA", 2, "BAT", "current", (int)info.current_battery);
    property_value_out(&ctx, "%.1f%%", 2, "BAT", "NTC", (double)info.temperature_battery);
    property_value_out(&ctx, "%u mV", 2, "USB", "voltage", (unsigned)info.voltage_usb);
    property_value_out(&ctx, "%u mA", 2, "USB", "current", (unsigned)info.current_usb);
    property_value_out(&ctx, "%u mA", 2, "USB", "current_limit", (unsigned)info.charge_ilim_usb);
    property_value_out(&ctx, "%u", 2, "charger", "enabled", (unsigned)info.charge_enabled);
    property_value_out(
        &ctx, "%u mA", 2, "charger", "current_limit", (unsigned)info.charge_ilim_battery
    );
    property_value_out(
        &ctx, "%.1fC", 2, "charger", "temperature", (double)info.temperature_charger
    );
    const uint8_t* st = info.debug.charger_status.data;
    property_value_out(
        &ctx, "%02X, %02X, %02X, %02X, %02X", 2, "charger", "status_raw", st[0], st[1], st[2],
        st[3], st[4]
    );
    const uint8_t* fault = info.debug.charger_fault.data;
    property_value_out(&ctx, "%02X, %02X", 2, "charger", "fault_raw", fault[0], fault[1]);
    static const char* const fault0[8] = {
        "IBAT_REG", "VBUS_OVP", "VBAT_OVP", "IBUS_OCP",
        "IBAT_OCP", "CONV_OCP", "VAC2_OVP", "VAC1_OVP",
    };
    // The names run from bit 7 down to bit 0. A first byte of 0x40 has bit 6 set, which is reached
    // at i = 1 (7 - 1 = 6), so VBUS_OVP prints 1 and the others 0.
    for (unsigned i = 0; i < 8; i++) {
        property_value_out(
            &ctx, "%u", 3, "charger", "fault", fault0[i], (unsigned)((fault[0] >> (7 - i)) & 1)
        );
    }
    // The named bits have gaps here, so each row carries its own bit number: 0x04 sets only
    // THERM_SHUT. Bits 3, 1 and 0 have no row and show up only in fault_raw.
    static const struct {
        const char* name;
        uint8_t bit;
    } fault1[] = {
        {"VSYS_SHORT", 7}, {"VSYS_OVP", 6}, {"OTG_OVP", 5}, {"OTG_UVP", 4}, {"THERM_SHUT", 2},
    };
    for (size_t i = 0; i < sizeof(fault1) / sizeof(fault1[0]); i++) {
        ctx.last = i + 1 == sizeof(fault1) / sizeof(fault1[0]);
        property_value_out(
            &ctx, "%u", 3, "charger", "fault", fault1[i].name,
            (unsigned)((fault[1] >> fault1[i].bit) & 1)
        );
    }
    ruvo_string_free(ctx.key);
    ruvo_string_free(ctx.value);
}

static void power_cli_pd_info(Power* power) {
    PowerPdInfo info;
    power_get_pd_info(power, &info);
    PropertyValueContext ctx = power_cli_property_context();
    property_value_out(&ctx, "%u", 2, "PD", "cc_line", (unsigned)info.cc_line);
    property_value_out(
        &ctx, "%u mA", 2, "PD", "passive_current_limit", (unsigned)info.passive_mode_current
    );
    property_value_out(&ctx, "%u mV", 2, "PD", "voltage", (unsigned)info.voltage_set);
    property_value_out(&ctx, "%u mA", 2, "PD", "current", (unsigned)info.current_max);
    property_value_out(&ctx, "%u", 2, "PD", "mode_id", (unsigned)info.cap_id);
    // The loop below indexes info.cap, so its count is cut to the array size, while the printed
    // number stays the reported one.
    uint8_t count = info.cap_number > POWER_PD_CAP_MAX ? POWER_PD_CAP_MAX : info.cap_number;
    ctx.last = count == 0;
    property_value_out(&ctx, "%u", 2, "PD", "capabilities_number", (unsigned)info.cap_number);
    RuvoString* cap_key = ruvo_string_alloc();
    for (uint8_t i = 0; i < count; i++) {
        const PowerPdInfoCap* cap = &info.cap[i];
        ruvo_string_printf(cap_key, "cap_%u", (unsigned)cap->pdo_id);
        ctx.last = i + 1 == count;
        if (cap->is_fixed) {
            property_value_out(
                &ctx, "FIX %u mV %u mA", 2, "PD", ruvo_string_get_cstr(cap_key),
                (unsigned)cap->voltage_max, (unsigned)cap->current_max
            );
        } else {
            property_value_out(
                &ctx, "PPS %u-%u mV %u mA", 2, "PD", ruvo_string_get_cstr(cap_key),
                (unsigned)cap->voltage_min, (unsigned)cap->voltage_max,
                (unsigned)cap->current_max
            );
        }
    }
    ruvo_string_free(cap_key);
    ruvo_string_free(ctx.key);
    ruvo_string_free(ctx.value);
}

void power_cli_command(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)context;
    RuvoString* cmd = ruvo_string_alloc();
    if (!args_read_string_and_trim(args, cmd)) {
        power_cli_print_usage();
        ruvo_string_free(cmd);
        return;
    }
    // From here on each branch has to run through to the end, where the record is closed and cmd
    // freed; an early return would leak both.
    Power* power = (Power*)ruvo_record_open(RECORD_POWER);
    int32_t value = 0;
    if (ruvo_string_equal_str(cmd, "off")) {
        power_cli_off(pipe, power);
    } else if (ruvo_string_equal_str(cmd, "reboot")) {
        power_cli_reboot(power, args);
    } else if (ruvo_string_equal_str(cmd, "boot")) {
        power_cli_boot(power, args);
    } else if (ruvo_string_equal_str(cmd, "info")) {
        power_cli_info(power);
    } else if (ruvo_string_equal_str(cmd, "ch")) {
        // Reading the number takes it out of args, so a copy keeps what the user typed for the
        // usage text.
        RuvoString* given = ruvo_string_alloc_set(args);
        if (power_cli_read_number(args, 0, 1, &value))
            power_charge_enable(power, value == 1);
        else
            cli_print_usage("power ch", "<1|0>", ruvo_string_get_cstr(given));
        ruvo_string_free(given);
    } else if (ruvo_string_equal_str(cmd, "ch_current")) {
        RuvoString* given = ruvo_string_alloc_set(args);
        if (power_cli_read_number(args, 1, 1500, &value))
            power_set_charge_current(power, (uint32_t)value);
        else
            cli_print_usage("power ch_current", "<ma>", ruvo_string_get_cstr(given));
        ruvo_string_free(given);
    } else if (ruvo_string_equal_str(cmd, "pd_info")) {
        power_cli_pd_info(power);
    } else if (ruvo_string_equal_str(cmd, "pd_list")) {
        /* accepted; lists nothing */
    } else if (ruvo_string_equal_str(cmd, "pd_set")) {
        RuvoString* given = ruvo_string_alloc_set(args);
        // The value is in millivolts: "9000" asks for 9 V, while "9V" fails the digit check and is
        // echoed in the usage text. 0 is refused as well.
        if (power_cli_read_number(args, 1, 20000, &value))
            power_set_pd_mode(power, (uint32_t)value);
        else
            cli_print_usage("power pd_set", "<mv>", ruvo_string_get_cstr(given));
        ruvo_string_free(given);
    } else {
        power_cli_print_usage();
    }
    ruvo_record_close(RECORD_POWER);
    ruvo_string_free(cmd);
}
