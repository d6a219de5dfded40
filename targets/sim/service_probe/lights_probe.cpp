/*
 * Checks a lights command and hands it to the status lights service. Preset and colour are parsed
 * on the caller's thread into a heap command, then a thread started by service_probe_run opens the
 * service's record, sends the command and closes the record. The lambda co-owns the command, so
 * the pointer it sends from stays valid even after the caller gave up waiting.
 */
#include "service_probe.h"

#include <status_lights.h>

#include <core/record.h>

#include <stdlib.h>

#include <memory>

namespace {

const char* const USAGE = "usage: lights send <off|static|fade|rainbow> <RRGGBB>";
/* The service drops a command after its own 1000 ms bound; a full queue waits for a slot. */
const uint32_t kWaitMs = 5000;

bool parse_preset(const std::string& name, StatusLightsPreset* out) {
    const struct {
        const char* name;
        StatusLightsPreset preset;
    } presets[] = {
        {"off", StatusLightsPresetOff},
        {"static", StatusLightsPresetStaticColor},
        {"fade", StatusLightsPresetFade},
        {"rainbow", StatusLightsPresetRainbowGradient},
    };
    for (const auto& p : presets) {
        // Compares the text, as name is a std::string; case counts, so "Fade" finds no preset.
        if (name == p.name) {
            *out = p.preset;
            return true;
        }
    }
    return false;
}

/* Exactly six hexadecimal digits. */
bool parse_rgb(const std::string& text, Color* out) {
    if (text.size() != 6)
        return false;
    // The length alone would let "0x12ab" through, which strtoul reads as a prefixed number; its x
    // is refused here.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    // "FF8000" becomes 0xFF8000; six digits reach 0xFFFFFF at most, so the cast to 32 bits loses
    // nothing.
    const unsigned long rgb = strtoul(text.c_str(), nullptr, 16);
    *out = color_hex_to_rgb((uint32_t)rgb);
    return true;
}

} // namespace

ControlReply lights_probe_control(const std::vector<std::string>& args) {
    if (args.size() != 3 || args[0] != "send")
        return {false, USAGE};
    std::shared_ptr<StatusLightsCommand> command = std::make_shared<StatusLightsCommand>();
    if (!parse_preset(args[1], &command->preset))
        return {false, "bad preset (off, static, fade, rainbow): " + args[1]};
    /* Parsed into a local: the command is packed, so its colour has no alignment to write to. */
    Color color;
    if (!parse_rgb(args[2], &color))
        return {false, "bad colour (RRGGBB): " + args[2]};
    command->color = color;
    if (!ruvo_record_exists(RECORD_STATUS_LIGHTS))
        return {false, "the status lights service is not running"};
    const bool answered = service_probe_run(
        "LightsProbe",
        [command] {
            StatusLights* lights = (StatusLights*)ruvo_record_open(RECORD_STATUS_LIGHTS);
            status_lights_send_command(lights, command.get());
            ruvo_record_close(RECORD_STATUS_LIGHTS);
        },
        kWaitMs
    );
    if (!answered)
        return {false, "the status lights queue stayed full"};
    // Says only that the send call returned, not that the lights have changed.
    return {true, "queued"};
}
