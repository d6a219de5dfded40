#pragma once

/* What the simulator window shows, drawn without any window library: the front matrix as round
 * LED dots, the back display's glass in its greys, each scaled up by a whole factor, and under them a
 * strip with the mode switch, the status lights, USB power and the battery in the firmware's own
 * bitmap font. Pixels are 0x00RRGGBB, rows top to bottom. */

#include <stdint.h>

#include <string>
#include <vector>

#include "coproc_input.h"

#define SIM_WINDOW_FRONT_SCALE_DEFAULT 8
#define SIM_WINDOW_SCALE_MAX           16

struct SimWindowRect {
    uint32_t x = 0, y = 0, w = 0, h = 0;
};

struct SimWindowLayout {
    uint32_t front_scale = 0, back_scale = 0, text_scale = 0;
    uint32_t width = 0, height = 0;
    SimWindowRect front, back, strip;
};

/* The front at `front_scale` (1..SIM_WINDOW_SCALE_MAX), the back at half of it (at least 1). */
SimWindowLayout sim_window_layout(uint32_t front_scale);

/* What the strip shows, read from the board models. */
struct SimWindowStrip {
    CoprocInputSwitch position = CoprocInputSwitchZolt;
    bool lights_known = false; /* a status-light command arrived */
    uint8_t lights_preset = 0;
    uint8_t lights_r = 0, lights_g = 0, lights_b = 0;
    bool usb_power = false;
    uint32_t vbus_mv = 0;
    bool battery_present = false;
    uint32_t battery_percent = 0;

    bool operator==(const SimWindowStrip& o) const;
    bool operator!=(const SimWindowStrip& o) const { return !(*this == o); }
};

/* The strip's two lines of text, e.g. "switch zolt  lights static_color 00FF00" and
 * "usb 9.0 V  battery 80 %". */
std::string sim_window_strip_line(const SimWindowStrip& strip, int line);

/* Draws the whole window into `pixels` (layout.width x layout.height): `front_rgb` as
 * sim_led_matrix_capture_rgb gives it, `back_grey` as back_display_panel_glass gives it. */
void sim_window_draw(
    const SimWindowLayout& layout, const uint8_t* front_rgb, const uint8_t* back_grey,
    const SimWindowStrip& strip, std::vector<uint32_t>* pixels
);

/* The front's or the back's rectangle alone, drawn again into `pixels`, a whole picture that
 * sim_window_draw made for the same layout: the rest stays as it was. */
void sim_window_draw_front(
    const SimWindowLayout& layout, const uint8_t* front_rgb, std::vector<uint32_t>* pixels
);
void sim_window_draw_back(
    const SimWindowLayout& layout, const uint8_t* back_grey, std::vector<uint32_t>* pixels
);
