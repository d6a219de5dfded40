/*
 * Turns the two display pictures and the board's state into one window image of 0x00RRGGBB pixels,
 * stored row by row. The layout is computed first, and each drawing call takes its positions and
 * factors from it, so the same layout must be used for as long as a pixel buffer lives. A whole
 * drawing sizes and clears the buffer, then paints front, back and strip; the two display drawings
 * can afterwards repaint their own rectangle in place. Nothing is kept between calls: the caller
 * owns the buffer and any locking around it.
 */
#include "window_view.h"

#include <stdio.h>

#include <lv_fonts.h>

#include "back_display_panel.h"
#include "coproc_sim_control.h"
#include "sim_led_matrix.h"

namespace {

const uint32_t kBackground = 0x303030;
const uint32_t kText = 0xE0E0E0;
const uint32_t kSwatchFrame = 0x808080;
const lv_font_t& kFont = lv_font_cubic_12;

// Does no clipping: the rectangle must lie inside the buffer, which the caller checks beforehand.
void fill(std::vector<uint32_t>* pixels, uint32_t width, const SimWindowRect& r, uint32_t colour) {
    for (uint32_t y = r.y; y < r.y + r.h; y++)
        for (uint32_t x = r.x; x < r.x + r.w; x++)
            (*pixels)[(size_t)y * width + x] = colour;
}

// Bits are taken from the highest down: index 10 is in byte 1, shifted right by 7 - 2 = 5.
bool glyph_bit(const uint8_t* bitmap, uint32_t index) {
    return (bitmap[index / 8] >> (7 - index % 8)) & 1;
}

/* One line of text with its top at `top`, each font pixel `scale` x `scale`, clipped to `clip`;
 * answers the x after the last letter. */
uint32_t draw_text(
    std::vector<uint32_t>* pixels, uint32_t width, const SimWindowRect& clip, uint32_t x,
    uint32_t top, uint32_t scale, const std::string& text
) {
    // The baseline, from which glyph offsets are measured; `base_line` is the room the font keeps
    // below it.
    const int32_t base = (int32_t)top + (kFont.line_height - kFont.base_line) * (int32_t)scale;
    for (unsigned char letter : text) {
        // Each byte is looked up as a letter of its own, without decoding UTF-8. One the font
        // lacks is skipped and takes no width.
        lv_font_glyph_dsc_t dsc = {};
        if (!kFont.get_glyph_dsc(&kFont, &dsc, letter, 0))
            continue;
        const uint8_t* bitmap = (const uint8_t*)kFont.get_glyph_bitmap(&dsc, nullptr);
        const int32_t gx = (int32_t)x + dsc.ofs_x * (int32_t)scale;
        // `ofs_y` counts upwards from the baseline to the bottom of the box. With a baseline at
        // 20, an offset of -2, a height of 9 and scale 2, the top is 20 - 7 * 2 = 6.
        const int32_t gy = base - (dsc.ofs_y + (int32_t)dsc.box_h) * (int32_t)scale;
        // A glyph without a bitmap draws nothing but still moves x on below.
        for (uint32_t row = 0; bitmap && row < dsc.box_h; row++) {
            for (uint32_t col = 0; col < dsc.box_w; col++) {
                // Rows follow one another without padding, so a row may begin in the middle of a
                // byte.
                if (!glyph_bit(bitmap, row * dsc.box_w + col))
                    continue;
                for (uint32_t dy = 0; dy < scale; dy++) {
                    for (uint32_t dx = 0; dx < scale; dx++) {
                        const int32_t px = gx + (int32_t)(col * scale + dx);
                        const int32_t py = gy + (int32_t)(row * scale + dy);
                        // The only guard on the write below, so `clip` must itself lie inside the
                        // window. The signed comparison catches a glyph that starts left of zero,
                        // which would wrap to a huge unsigned value.
                        if (px < (int32_t)clip.x || py < (int32_t)clip.y ||
                            px >= (int32_t)(clip.x + clip.w) || py >= (int32_t)(clip.y + clip.h))
                            continue;
                        (*pixels)[(size_t)py * width + (size_t)px] = kText;
                    }
                }
            }
        }
        // Clipped letters advance too, so the answer may lie beyond the clip's right edge.
        x += dsc.adv_w * scale;
    }
    return x;
}

} // namespace

// Stacks front, back and strip with a margin around each. A factor of 8 gives 4 for the back, 2
// for the text and a margin of 16.
SimWindowLayout sim_window_layout(uint32_t front_scale) {
    SimWindowLayout l;
    if (front_scale < 1)
        front_scale = 1;
    if (front_scale > SIM_WINDOW_SCALE_MAX)
        front_scale = SIM_WINDOW_SCALE_MAX;
    l.front_scale = front_scale;
    // Halving 1 would give 0, and the back's drawing divides by this factor.
    l.back_scale = front_scale / 2 ? front_scale / 2 : 1;
    l.text_scale = front_scale / 4 ? front_scale / 4 : 1;
    const uint32_t margin = 2 * front_scale;
    l.front.w = SIM_LED_MATRIX_WIDTH * l.front_scale;
    l.front.h = SIM_LED_MATRIX_HEIGHT * l.front_scale;
    l.back.w = BACK_PANEL_WIDTH * l.back_scale;
    l.back.h = BACK_PANEL_HEIGHT * l.back_scale;
    // The wider display sets the window's width and so sits exactly one margin from each side; the
    // other is centred.
    const uint32_t inner = l.front.w > l.back.w ? l.front.w : l.back.w;
    l.width = inner + 2 * margin;
    l.front.x = (l.width - l.front.w) / 2;
    l.front.y = margin;
    l.back.x = (l.width - l.back.w) / 2;
    l.back.y = l.front.y + l.front.h + margin;
    l.strip.x = margin;
    l.strip.y = l.back.y + l.back.h + margin;
    l.strip.w = inner;
    // Two text lines, each with a gap of 2 * text_scale above it, so the second line ends exactly
    // at the strip's bottom.
    l.strip.h = 2 * (uint32_t)kFont.line_height * l.text_scale + l.text_scale * 4;
    l.height = l.strip.y + l.strip.h + margin;
    return l;
}

// The window repaints its strip only when this says the state differs, so a field shown there but
// not compared here would go stale. Raw values are compared: 9050 mV and 9060 mV differ although
// both read 9.0 V.
bool SimWindowStrip::operator==(const SimWindowStrip& o) const {
    return position == o.position && lights_known == o.lights_known &&
           lights_preset == o.lights_preset && lights_r == o.lights_r && lights_g == o.lights_g &&
           lights_b == o.lights_b && usb_power == o.usb_power && vbus_mv == o.vbus_mv &&
           battery_present == o.battery_present && battery_percent == o.battery_percent;
}

std::string sim_window_strip_line(const SimWindowStrip& s, int line) {
    char text[128];
    if (line == 0) {
        char lights[64] = "lights none";
        if (s.lights_known)
            snprintf(
                lights, sizeof(lights), "lights %s %02X%02X%02X",
                coproc_lights_preset_name(s.lights_preset), s.lights_r, s.lights_g, s.lights_b
            );
        snprintf(text, sizeof(text), "switch %s  %s", coproc_input_switch_name(s.position), lights);
    } else {
        char usb[32] = "usb off";
        // Tenths are cut, not rounded: 4980 mV reads 4.9 V.
        if (s.usb_power)
            snprintf(usb, sizeof(usb), "usb %u.%u V", s.vbus_mv / 1000, s.vbus_mv % 1000 / 100);
        char battery[32] = "battery absent";
        if (s.battery_present)
            snprintf(battery, sizeof(battery), "battery %u %%", s.battery_percent);
        snprintf(text, sizeof(text), "%s  %s", usb, battery);
    }
    return text;
}

// Needs a buffer already sized by a whole drawing. It overwrites every pixel of the front's
// rectangle, so the old picture needs no clearing.
void sim_window_draw_front(
    const SimWindowLayout& l, const uint8_t* front_rgb, std::vector<uint32_t>* pixels
) {
    std::vector<uint8_t> dots((size_t)l.front.w * l.front.h * 3);
    sim_led_matrix_draw_dots(front_rgb, l.front_scale, dots.data());
    for (uint32_t y = 0; y < l.front.h; y++) {
        for (uint32_t x = 0; x < l.front.w; x++) {
            const uint8_t* p = &dots[3 * ((size_t)y * l.front.w + x)];
            (*pixels)[(size_t)(l.front.y + y) * l.width + l.front.x + x] =
                (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
        }
    }
}

// Repeats each panel pixel as a square block, with the same need for a sized buffer as the front's
// drawing.
void sim_window_draw_back(
    const SimWindowLayout& l, const uint8_t* back_grey, std::vector<uint32_t>* pixels
) {
    for (uint32_t y = 0; y < l.back.h; y++) {
        for (uint32_t x = 0; x < l.back.w; x++) {
            const uint32_t g =
                back_grey[(y / l.back_scale) * BACK_PANEL_WIDTH + x / l.back_scale];
            (*pixels)[(size_t)(l.back.y + y) * l.width + l.back.x + x] = g << 16 | g << 8 | g;
        }
    }
}

void sim_window_draw(
    const SimWindowLayout& l, const uint8_t* front_rgb, const uint8_t* back_grey,
    const SimWindowStrip& strip, std::vector<uint32_t>* pixels
) {
    // Clearing everything also removes the old strip, whose text and swatch may have been longer
    // than the new ones.
    pixels->assign((size_t)l.width * l.height, kBackground);
    sim_window_draw_front(l, front_rgb, pixels);
    sim_window_draw_back(l, back_grey, pixels);

    const uint32_t line_h = (uint32_t)kFont.line_height * l.text_scale;
    const uint32_t gap = 2 * l.text_scale;
    uint32_t end = draw_text(
        pixels, l.width, l.strip, l.strip.x, l.strip.y + gap, l.text_scale,
        sim_window_strip_line(strip, 0)
    );
    if (strip.lights_known) {
        /* A swatch of the lights' colour after their text. */
        SimWindowRect frame{end + 4 * l.text_scale, l.strip.y + gap, line_h, line_h};
        // The fill does not clip, so a swatch that would cross the strip's right edge is left out
        // whole.
        if (frame.x + frame.w <= l.strip.x + l.strip.w) {
            fill(pixels, l.width, frame, kSwatchFrame);
            // Inset by one text pixel on each side, which leaves the frame's colour as a border: 2
            // window pixels wide at a text factor of 2.
            SimWindowRect inside{frame.x + l.text_scale, frame.y + l.text_scale,
                                 frame.w - 2 * l.text_scale, frame.h - 2 * l.text_scale};
            fill(
                pixels, l.width, inside,
                (uint32_t)strip.lights_r << 16 | (uint32_t)strip.lights_g << 8 | strip.lights_b
            );
        }
    }
    draw_text(
        pixels, l.width, l.strip, l.strip.x, l.strip.y + 2 * gap + line_h, l.text_scale,
        sim_window_strip_line(strip, 1)
    );
}
