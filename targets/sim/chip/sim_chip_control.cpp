/* chip pin <Pxn>             mode, processor drive and wire of a pin (e.g. PA4)
 * chip drive <Pxn> <0|1|z>   an external driver on the pin, or none
 * chip clock                 the processor clock in Hz
 * chip resets                resets since the simulator started
 * chip reset                 a system reset (the firmware restarts over the same data folder)
 * chip rtc                   the RTC's calendar, "YYYY-MM-DD HH:MM:SS"
 * chip boot-mode [normal|update|<0-255>]
 *                            the battery-backed boot mode the next start reads, or the current one
 */

#include "sim_chip_control.h"

#include "sim_buses.h"
#include "sim_chip.h"
#include "stm32u5xx.h"

namespace {

/* The firmware's battery-backed record at the start of backup SRAM: magic, version, flags, then
   the boot mode byte. An invalid record is made fresh first, as the firmware does at start, so
   the mode set here is the one the next start reads. */
constexpr uint32_t kNvmMagic = 0xB00B0005u;
constexpr uint32_t kNvmVersion = 1u;
constexpr size_t kNvmSize = 24;
constexpr size_t kNvmBootModeOffset = 12;

volatile uint8_t* nvm_record() {
    return (volatile uint8_t*)sim_bkpsram_base();
}

uint32_t nvm_word(size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; i++)
        value |= (uint32_t)nvm_record()[offset + i] << (8 * i);
    return value;
}

void nvm_set_word(size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; i++)
        nvm_record()[offset + i] = (uint8_t)(value >> (8 * i));
}

bool nvm_valid() {
    return nvm_word(0) == kNvmMagic && nvm_word(4) == kNvmVersion;
}

std::string boot_mode_name(unsigned mode) {
    if (mode == 0)
        return "normal";
    if (mode == 1)
        return "update";
    return std::to_string(mode);
}

bool parse_boot_mode(const std::string& text, unsigned* mode) {
    if (text == "normal") {
        *mode = 0;
        return true;
    }
    if (text == "update") {
        *mode = 1;
        return true;
    }
    if (text.empty() || text.size() > 3)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (unsigned)(c - '0');
    }
    if (value > 255)
        return false;
    *mode = value;
    return true;
}

ControlReply reply(bool ok, std::string text) {
    ControlReply r;
    r.ok = ok;
    r.text = std::move(text);
    return r;
}

bool parse_pin(const std::string& text, uint32_t* port, uint32_t* pin) {
    if (text.size() < 3 || text.size() > 4 || (text[0] != 'P' && text[0] != 'p'))
        return false;
    const char letter = (char)(text[1] & ~0x20);
    if (letter < 'A' || letter > 'J')
        return false;
    uint32_t number = 0;
    for (size_t i = 2; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        number = number * 10 + (uint32_t)(text[i] - '0');
    }
    if (number > 15)
        return false;
    *port = (uint32_t)(letter - 'A');
    *pin = number;
    return true;
}

const char* line_name(SimLine line) {
    switch (line) {
    case SimLineLow:
        return "low";
    case SimLineHigh:
        return "high";
    default:
        return "floating";
    }
}

const char* drive_name(int drive) {
    return drive < 0 ? "none" : (drive ? "high" : "low");
}

} // namespace

ControlReply sim_chip_control_command(const std::vector<std::string>& args) {
    const char* usage = "usage: chip pin <Pxn> | chip drive <Pxn> <0|1|z> | chip clock | chip "
                        "resets | chip reset | chip rtc | chip boot-mode [normal|update|<0-255>]";
    if (args.empty())
        return reply(false, usage);
    uint32_t port = 0, pin = 0;
    if (args[0] == "pin" && args.size() == 2) {
        if (!parse_pin(args[1], &port, &pin))
            return reply(false, "bad pin: " + args[1]);
        return reply(
            true,
            std::string("mode ") + sim_gpio_mode_name(port, pin) + " drive " +
                drive_name(sim_gpio_mcu_drive(port, pin)) + " line " +
                line_name(sim_gpio_line(port, pin))
        );
    }
    if (args[0] == "drive" && args.size() == 3) {
        if (!parse_pin(args[1], &port, &pin))
            return reply(false, "bad pin: " + args[1]);
        int level;
        if (args[2] == "0")
            level = 0;
        else if (args[2] == "1")
            level = 1;
        else if (args[2] == "z")
            level = -1;
        else
            return reply(false, "bad level: " + args[2]);
        sim_gpio_drive(port, pin, level);
        return reply(true, std::string("line ") + line_name(sim_gpio_line(port, pin)));
    }
    if (args[0] == "clock" && args.size() == 1)
        return reply(true, std::to_string(sim_rcc_core_clock_hz()));
    if (args[0] == "rtc" && args.size() == 1)
        return reply(true, sim_rtc_describe());
    if (args[0] == "resets" && args.size() == 1)
        return reply(true, std::to_string(sim_reset_count()));
    if (args[0] == "reset" && args.size() == 1) {
        /* Answered first: the reset ends this process image. */
        ControlReply r = reply(true, "resetting");
        r.then = [] { sim_system_reset(); };
        return r;
    }
    if (args[0] == "boot-mode" && args.size() == 1)
        return reply(
            true, nvm_valid() ? boot_mode_name(nvm_record()[kNvmBootModeOffset]) : "normal"
        );
    if (args[0] == "boot-mode" && args.size() == 2) {
        unsigned mode = 0;
        if (!parse_boot_mode(args[1], &mode))
            return reply(false, "bad boot mode: " + args[1]);
        if (!nvm_valid()) {
            for (size_t i = 0; i < kNvmSize; i++)
                nvm_record()[i] = 0;
            nvm_set_word(0, kNvmMagic);
            nvm_set_word(4, kNvmVersion);
        }
        nvm_record()[kNvmBootModeOffset] = (uint8_t)mode;
        return reply(true, boot_mode_name(mode));
    }
    return reply(false, usage);
}
