/* The board commands: displays, status lights, light sensor, audio, clock, and the debug-mode
 * pins, factory reset and OTP. */

#include "cli_commands.h"

#include <stdio.h>
#include <string.h>

#include <audio.h>
#include <back_display.h>
#include <cli/cli_args.h>
#include <cli/cli_command.h>
#include <datetime.h>
#include <front_display.h>
#include <gui.h>
#include <modules/image.h>
#include <power.h>
#include <ruvo_hal_flash.h>
#include <ruvo_hal_gpio.h>
#include <ruvo_hal_i2c.h>
#include <ruvo_hal_light_sensor.h>
#include <ruvo_hal_nvm.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_rtc.h>
#include <status_lights.h>
#include <storage.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/record.h"
#include "core/thread.h"

// The longest pause between looks at the pipe, and so roughly how long a picture stays up after
// Ctrl-C.
#define CLI_DISPLAY_SHOW_POLL_MS 50

static void cli_print_lines(const char* const* lines, size_t count) {
    for (size_t i = 0; i < count; i++)
        printf("%s\n", lines[i]);
}

/* display */

static void cli_command_display_usage(void) {
    static const char* const lines[] = {
        "Incorect arguments\r\nUsage: display <front|back> <action> <action_args>\r\n",
        "Actions:\r",
        "\tshow <path_file> - show image from path_file\r",
        "\tbrightness <0-100|auto> - set display brightness value or 'auto'\r",
    };
    cli_print_lines(lines, sizeof(lines) / sizeof(lines[0]));
}

// Puts the image on the system layer of the chosen display and keeps it there until the pipe
// breaks or ETX arrives. Widget calls are made under the GUI lock, which is released during the
// wait so that the GUI is not held up while the picture is shown.
static void cli_command_display_show(PipeSide* pipe, GuiDisplayId display, RuvoString* path) {
    const char* file = ruvo_string_get_cstr(path);
    if (!storage_file_exists(file)) {
        printf("Error! File not found '%s'", file);
        return;
    }
    Gui* gui = (Gui*)ruvo_record_open(RECORD_GUI);
    gui_lock(gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display);
    Image* image = image_alloc(root);
    bool shown = image_set_source(image, file);
    gui_unlock(gui);
    if (!shown) {
        printf("Error! Unable to set '%s' as image source", file);
    } else {
        // The wait below has no time limit, so pending output is pushed out first.
        fflush(stdout);
        while (!cli_is_pipe_broken_or_is_etx_next_char(pipe))
            ruvo_delay_tick(ruvo_ms_to_ticks(CLI_DISPLAY_SHOW_POLL_MS));
    }
    // Reached on both paths: the image was allocated even if its source was refused. It must be
    // freed under the lock and before the GUI record is closed.
    gui_lock(gui);
    image_free(image);
    gui_unlock(gui);
    ruvo_record_close(RECORD_GUI);
}

// 255 is the service's value for "auto". Typed numbers are capped at 100, so 250 becomes 100 and
// no number can turn into "auto" by accident.
static void cli_command_display_brightness(GuiDisplayId display, RuvoString* args) {
    int32_t value = 0;
    uint8_t brightness;
    // A copy for the error message, since parsing takes the number out of `args`: `-5` is read
    // successfully and only then refused for its sign.
    RuvoString* text = ruvo_string_alloc_set(args);
    if (ruvo_string_equal_str(args, "auto")) {
        brightness = 255;
    } else if (args_read_int_and_trim(args, &value) && value >= 0) {
        /* A negative number would reach the service as its low byte, 255 meaning "auto". */
        brightness = value > 100 ? 100 : (uint8_t)value;
    } else {
        printf("Error! Unable to parse '%s' as brightness value ", ruvo_string_get_cstr(text));
        ruvo_string_free(text);
        return;
    }
    ruvo_string_free(text);
    // Anything but the back display goes to the front one; cli_command_display has already turned
    // away a missing or unknown name.
    if (display == GuiDisplayIdBack) {
        BackDisplaySrv* back = (BackDisplaySrv*)ruvo_record_open(RECORD_BACK_DISPLAY);
        back_display_set_brightness(back, brightness);
        ruvo_record_close(RECORD_BACK_DISPLAY);
    } else {
        FrontDisplaySrv* front = (FrontDisplaySrv*)ruvo_record_open(RECORD_FRONT_DISPLAY);
        front_display_set_brightness(front, brightness);
        ruvo_record_close(RECORD_FRONT_DISPLAY);
    }
}

void cli_command_display(PipeSide* pipe, RuvoString* args, void* context) {
    (void)context;
    RuvoString* which = ruvo_string_alloc();
    RuvoString* action = ruvo_string_alloc();
    // Doubles as "no display chosen": a missing word and an unknown one both leave it unchanged
    // and lead to the usage text.
    GuiDisplayId display = GuiDisplayIdMax;
    if (args_read_string_and_trim(args, which)) {
        if (ruvo_string_equal_str(which, "front"))
            display = GuiDisplayIdFront;
        else if (ruvo_string_equal_str(which, "back"))
            display = GuiDisplayIdBack;
    }
    // The action is read only once the display is known, which leaves `args` holding just the
    // action's own arguments.
    if (display == GuiDisplayIdMax || !args_read_string_and_trim(args, action)) {
        cli_command_display_usage();
    } else if (ruvo_string_equal_str(action, "show")) {
        // All the text left over is the path, so a file name may contain spaces.
        cli_command_display_show(pipe, display, args);
    } else if (ruvo_string_equal_str(action, "brightness")) {
        cli_command_display_brightness(display, args);
    } else {
        cli_command_display_usage();
    }
    ruvo_string_free(action);
    ruvo_string_free(which);
}

/* status_lights */

void cli_command_status_lights(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)context;
    int32_t rgb[3];
    bool ok = true;
    for (int32_t& value : rgb) {
        // `ok` comes first, so reading stops at the first bad number. With `255 300 0` the third
        // value is never read and `rgb` stays partly unset, which is why it is used only after the
        // check. Out-of-range values are refused here, not capped as brightness is.
        ok = ok && args_read_int_and_trim(args, &value) && value >= 0 && value <= 255;
    }
    if (!ok) {
        printf("%s\n", "Usage:\r");
        printf("%s\n", "status_lights <0-255> <0-255> <0-255>\r");
        return;
    }
    StatusLightsCommand command;
    command.preset = StatusLightsPresetStaticColor;
    command.color.r = (uint8_t)rgb[0];
    command.color.g = (uint8_t)rgb[1];
    command.color.b = (uint8_t)rgb[2];
    StatusLights* lights = (StatusLights*)ruvo_record_open(RECORD_STATUS_LIGHTS);
    status_lights_send_command(lights, &command);
    ruvo_record_close(RECORD_STATUS_LIGHTS);
}

/* light_sensor */

void cli_command_light_sensor(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    uint16_t data0 = 0;
    uint16_t data1 = 0;
    float lux = 0;
    // The reads run in order and stop at the first failure. Nothing is printed unless all three
    // succeed, so the output never mixes real readings with the zero defaults.
    if (!ruvo_hal_light_sensor_read_raw(
            &ruvo_hal_i2c_handle_1, RuvoHalLightSensorLightWavelength600nm, &data0
        ) ||
        !ruvo_hal_light_sensor_read_raw(
            &ruvo_hal_i2c_handle_1, RuvoHalLightSensorLightWavelength840nm, &data1
        ) ||
        !ruvo_hal_light_sensor_read_lux(&ruvo_hal_i2c_handle_1, &lux)) {
        printf("%s\n", "Error: Can't reach sensor via I2C.\r");
        return;
    }
    printf("data0: %d\r\n", data0);
    printf("data1: %d\r\n", data1);
    printf("lux  : %.2f\r\n", (double)lux);
}

/* audio */

void cli_command_audio(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)context;
    RuvoString* word = ruvo_string_alloc();
    RuvoString* path = ruvo_string_alloc();
    if (!args_read_string_and_trim(args, word)) {
        /* nothing */
    } else if (ruvo_string_equal_str(word, "start")) {
        // The path is taken as a single word here, unlike `display show`, which uses the whole
        // rest of the line.
        if (args_read_string_and_trim(args, path)) {
            const char* file = ruvo_string_get_cstr(path);
            if (!storage_file_exists(file)) {
                printf("File %s does not exist\r\n", file);
            } else {
                // The audio record is opened only once the file is known to exist, and closed
                // whether or not playback starts.
                Audio* audio = (Audio*)ruvo_record_open(RECORD_AUDIO);
                if (!audio_play_file(audio, file))
                    printf("Failed to play file %s\r\n", file);
                ruvo_record_close(RECORD_AUDIO);
            }
        }
    } else if (ruvo_string_equal_str(word, "stop")) {
        Audio* audio = (Audio*)ruvo_record_open(RECORD_AUDIO);
        audio_stop(audio);
        ruvo_record_close(RECORD_AUDIO);
    } else {
        printf("Invalid command %s\r\n", ruvo_string_get_cstr(word));
        printf("%s\n", "Usage:\r");
        printf("%s\n", "audio start <path>\r");
        printf("%s\n", "audio stop\r");
    }
    ruvo_string_free(path);
    ruvo_string_free(word);
}

/* date */

#define CLI_DATE_FORMAT "%.4d-%.2d-%.2d %.2d:%.2d:%.2d %d"

// The precision pads with zeros, so month 3 prints as 03, while the weekday comes last without
// padding. The layout matches what cli_command_date parses, so a printed date can be typed back
// in.
static void cli_command_date_print(const char* prefix, const DateTime* dt) {
    printf(
        "%s" CLI_DATE_FORMAT,
        prefix,
        dt->year,
        dt->month,
        dt->day,
        dt->hour,
        dt->minute,
        dt->second,
        dt->weekday
    );
}

void cli_command_date(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)context;
    DateTime datetime = {};
    // No argument means show the clock; anything else is taken as a date to set.
    if (ruvo_string_empty(args)) {
        ruvo_hal_rtc_get_datetime(&datetime);
        cli_command_date_print("", &datetime);
        return;
    }
    // %hu stores an unsigned short, so the numbers cannot be scanned straight into the one-byte
    // fields of DateTime without overrunning them.
    unsigned short f[7] = {};
    int fields = sscanf(
        ruvo_string_get_cstr(args),
        "%hu-%hu-%hu %hu:%hu:%hu %hu",
        &f[0],
        &f[1],
        &f[2],
        &f[3],
        &f[4],
        &f[5],
        &f[6]
    );
    // All seven fields are required, the weekday included. `2025-03-07 12:30` matches five, and
    // that count appears in the message to show where parsing stopped.
    if (fields != 7) {
        printf(
            "Invalid datetime format, use `%s`. sscanf %d %s",
            "%Y-%m-%d %H:%M:%S %u",
            fields,
            ruvo_string_get_cstr(args)
        );
        return;
    }
    /* Values past a field's width fail validation instead of wrapping into range. */
    bool fits = f[1] <= 255 && f[2] <= 255 && f[3] <= 255 && f[4] <= 255 && f[5] <= 255 &&
                f[6] <= 255;
    datetime.year = f[0];
    // A month of 257 would become 1 in this cast and look valid. `fits` was worked out from the
    // wide values beforehand, so the date is still refused.
    datetime.month = (uint8_t)f[1];
    datetime.day = (uint8_t)f[2];
    datetime.hour = (uint8_t)f[3];
    datetime.minute = (uint8_t)f[4];
    datetime.second = (uint8_t)f[5];
    datetime.weekday = (uint8_t)f[6];
    if (!fits || !datetime_validate_datetime(&datetime)) {
        printf("Invalid datetime data");
        return;
    }
    // Written only after validation, so a bad date leaves the clock as it was.
    ruvo_hal_rtc_set_datetime(&datetime);
    // Read back so that the line printed shows what the clock now holds, not what was typed.
    ruvo_hal_rtc_get_datetime(&datetime);
    cli_command_date_print("New datetime is: ", &datetime);
}

/* gpio (debug mode) */

static const struct {
    // The one list of pins the command will touch. The usage text prints its names from here too,
    // so a new row needs no other change.
    const char* name;
    const GpioPin* pin;
} cli_gpios[] = {
    {"en_back_disp", &gpio_back_display_vcc_en},
    {"en_front_disp", &gpio_front_display_power_en},
    {"en_audio", &gpio_audio_en},
};

void cli_command_gpio(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)context;
    RuvoString* name = ruvo_string_alloc();
    int32_t value = -1;
    const GpioPin* pin = NULL;
    const char* pin_name = NULL;
    if (args_read_string_and_trim(args, name)) {
        for (const auto& row : cli_gpios) {
            if (ruvo_string_equal_str(name, row.name)) {
                pin = row.pin;
                pin_name = row.name;
            }
        }
    }
    // An unknown name leaves `pin` NULL and the value unread. Only 0 and 1 are accepted, so 2
    // brings up the usage text instead of counting as high.
    if (pin != NULL && args_read_int_and_trim(args, &value) && (value == 0 || value == 1)) {
        ruvo_hal_gpio_write(pin, value == 1);
        printf("Pin %s => %u", pin_name, (unsigned)value);
    } else {
        printf("%s\n", "Usage:\r");
        printf("%s\n", "gpio <pin_name> <0|1>\t - Set gpio value\r");
        printf("Pins: ");
        for (size_t i = 0; i < sizeof(cli_gpios) / sizeof(cli_gpios[0]); i++)
            printf("%s%s", i ? ", " : "", cli_gpios[i].name);
    }
    ruvo_string_free(name);
}

/* Reads single keys until y/Y (true) or n/N (false, "Cancelled." printed); a broken pipe ends
 * silently (false). */
static bool cli_command_confirm(void) {
    // The question must be on the terminal before the read below blocks.
    fflush(stdout);
    while (true) {
        char key = 0;
        // Waits without a time limit. Anything other than one byte read means the input has ended,
        // which counts as a refusal; keys other than y and n are skipped and the loop reads on.
        if (ruvo_thread_stdin_read(&key, 1, RuvoWaitForever) != 1)
            return false;
        if (key == 'y' || key == 'Y')
            return true;
        if (key == 'n' || key == 'N') {
            printf("\r\nCancelled.");
            return false;
        }
    }
}

/* factory_reset (debug mode) */

void cli_command_factory_reset(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    // Nothing is touched until the user agrees. After that there is no way back: the storage is
    // formatted, NVM is reset and the device reboots. A failed format is reported but does not
    // stop the later steps.
    printf("%s\n", "Warning! This will wipe all the data from the device! Are you sure? y/n\r");
    if (!cli_command_confirm())
        return;
    printf("%s\n", "Performing factory reset...\r");
    printf("%s\n", "Format EMMC...\r");
    fflush(stdout);
    FS_Error error = storage_sd_format(STORAGE_EXT_PATH_PREFIX);
    if (error == FSE_OK)
        printf("%s\n", "EMMC was successfully formatted.\r");
    else
        printf("Error: %s", storage_error_get_desc(error));
    ruvo_hal_nvm_reset();
    printf("%s\n", "Done\r\nRebooting...\r");
    fflush(stdout);
    // Gives the flushed text time to leave before the reboot cuts the connection.
    ruvo_delay_tick(ruvo_ms_to_ticks(100));
    Power* power = (Power*)ruvo_record_open(RECORD_POWER);
    power_reboot(power, PowerRebootNormal);
    ruvo_record_close(RECORD_POWER);
}

/* otp (debug mode) */

#define CLI_OTP_REGION_SIZE 128U

// Takes the region name off `args` and turns OTP1 to OTP4 into the start addresses of consecutive
// 128-byte regions; OTP3 lies 256 bytes past the base. `*base` is written only on a match, so
// callers must check the result before using it.
static bool cli_command_otp_region(RuvoString* args, uint32_t* base) {
    RuvoString* name = ruvo_string_alloc();
    bool found = false;
    if (args_read_string_and_trim(args, name)) {
        for (uint32_t i = 0; i < 4; i++) {
            char region[8];
            snprintf(region, sizeof(region), "OTP%u", (unsigned)(i + 1));
            if (ruvo_string_equal_str(name, region)) {
                *base = RUVO_HAL_FLASH_OTP_BASE + i * CLI_OTP_REGION_SIZE;
                found = true;
            }
        }
    }
    ruvo_string_free(name);
    return found;
}

// Returns the digit's value, or -1 for any other character. Only capital letters count, so "0A" is
// accepted and "0a" is not.
static int cli_hex_nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static void cli_command_otp_usage(void) {
    static const char* const lines[] = {
        "Usage:\r",
        "otp <cmd>\r",
        "Cmd list:\r",
        "\tdump - dump OTP content\r",
        "\tprogram - program OTP\r",
    };
    cli_print_lines(lines, sizeof(lines) / sizeof(lines[0]));
}

static void cli_command_otp_dump(RuvoString* args) {
    uint32_t base = 0;
    if (!cli_command_otp_region(args, &base)) {
        printf("%s\n", "Usage:\r");
        printf("%s\n", "otp dump <OTP1/OTP2/OTP3/OTP4>\r");
        return;
    }
    // One whole region, printed below as eight rows of sixteen bytes.
    uint8_t data[CLI_OTP_REGION_SIZE];
    ruvo_hal_flash_read_otp(base, data, sizeof(data));
    for (size_t i = 0; i < sizeof(data); i++) {
        printf("%02X ", data[i]);
        if (i % 16 == 15)
            printf("\r\n");
    }
}

// The region and the data are checked in full before the question is asked, so a typing error
// cannot lead to a partly written region. Only the first `length` bytes of `data` are set, and
// only those are passed to the flash driver.
static void cli_command_otp_program(RuvoString* args) {
    uint32_t base = 0;
    uint8_t data[CLI_OTP_REGION_SIZE];
    size_t length = 0;
    bool ok = cli_command_otp_region(args, &base);
    RuvoString* hex = ruvo_string_alloc();
    if (ok)
        ok = args_read_string_and_trim(args, hex);
    if (ok) {
        const char* text = ruvo_string_get_cstr(hex);
        size_t size = ruvo_string_size(hex);
        // Two digits make a byte, so the count must be even and at most 256 for a 128-byte region.
        // Empty data is refused. The even count also keeps `text[i + 1]` within the string.
        ok = size > 0 && size % 2 == 0 && size / 2 <= CLI_OTP_REGION_SIZE;
        // `ok` in the loop condition ends the parse at the first pair that is not hexadecimal.
        for (size_t i = 0; ok && i < size; i += 2) {
            int high = cli_hex_nibble(text[i]);
            int low = cli_hex_nibble(text[i + 1]);
            ok = high >= 0 && low >= 0;
            // The first digit is the high half: "A5" gives 10 * 16 + 5 = 165.
            data[length++] = (uint8_t)((high << 4) | low);
        }
    }
    // The bytes now live in `data`, so the text can go before either way out.
    ruvo_string_free(hex);
    if (!ok) {
        printf("%s\n", "Usage:\r");
        printf("%s\n", "otp program <OTP1/OTP2/OTP3/OTP4>  <data>\r");
        return;
    }
    printf("%s\n", "Warning! This operation is irreversible! Are you sure? y/n\r");
    if (!cli_command_confirm())
        return;
    printf("%s\n", "Programming OTP...\r");
    fflush(stdout);
    // `length` is at most 128 after the checks above, so the narrowing loses nothing.
    if (ruvo_hal_flash_program_otp(base, data, (uint16_t)length))
        printf("%s\n", "Done\r");
    else
        printf("%s\n", "Programming error\r");
}

void cli_command_otp(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)context;
    RuvoString* word = ruvo_string_alloc();
    // Takes the subcommand off `args`, leaving the region and any data for the function it picks.
    // A missing or unknown subcommand gets the general usage; errors further on get the usage of
    // that subcommand.
    if (!args_read_string_and_trim(args, word))
        cli_command_otp_usage();
    else if (ruvo_string_equal_str(word, "dump"))
        cli_command_otp_dump(args);
    else if (ruvo_string_equal_str(word, "program"))
        cli_command_otp_program(args);
    else
        cli_command_otp_usage();
    ruvo_string_free(word);
}
