/* The window's picture: where the displays sit at each factor, the front's dots as the capture
 * draws them, the back's pixels repeated, and the strip's words. */

#include <gtest/gtest.h>

#include <lv_fonts.h>

#include "back_display_panel.h"
#include "sim_led_matrix.h"
#include "window_view.h"

namespace {

// Packs three bytes in red, green, blue order into the 0x00RRGGBB form of a window pixel, so a
// captured dot compares directly with a drawn one.
uint32_t rgb(const uint8_t* p) {
    return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

TEST(WindowView, LayoutKeepsTheDisplaysApartAndInside) {
    // Each row gives the factor asked for and the front, back and text factors expected. Asking 3
    // gives 3/2 = 1 for the back, and 3/4 = 0 is raised to 1 for the text; 0 is raised to 1 and 40
    // is cut to 16.
    const struct {
        uint32_t asked, front, back, text;
    } cases[] = {{8, 8, 4, 2}, {1, 1, 1, 1}, {3, 3, 1, 1}, {10, 10, 5, 2}, {16, 16, 8, 4},
                 {0, 1, 1, 1}, {40, 16, 8, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const SimWindowLayout l = sim_window_layout(c.asked);
        EXPECT_EQ(l.front_scale, c.front);
        EXPECT_EQ(l.back_scale, c.back);
        EXPECT_EQ(l.text_scale, c.text);
        // The panel sizes stand here as plain numbers, so a changed panel constant fails this test
        // instead of moving the expectation along with it.
        EXPECT_EQ(l.front.w, 72u * c.front);
        EXPECT_EQ(l.back.h, 80u * c.back);
        EXPECT_LE(l.front.x + l.front.w, l.width);
        EXPECT_LE(l.back.x + l.back.w, l.width);
        // An end coordinate is the first row past a rectangle, so the strict comparison demands at
        // least one row of background between neighbours. The strip may end exactly at the
        // window's last row.
        EXPECT_LT(l.front.y + l.front.h, l.back.y);
        EXPECT_LT(l.back.y + l.back.h, l.strip.y);
        EXPECT_LE(l.strip.y + l.strip.h, l.height);
    }
}

TEST(WindowView, DisplaysAreDrawnAsTheCapturesShowThem) {
    uint8_t front[SIM_LED_MATRIX_RGB_SIZE] = {};
    // Since 7 is odd, the bytes run through all 256 values before they repeat, and neighbouring
    // channels differ: a shifted or swapped channel shows up.
    for (uint32_t i = 0; i < sizeof(front); i++)
        front[i] = (uint8_t)(i * 7);
    std::vector<uint8_t> back(BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT);
    // The sixteen greys 0, 17, 34 up to 255, one step per pixel.
    for (uint32_t i = 0; i < back.size(); i++)
        back[i] = (uint8_t)((i % 16) * 17);
    // These factors give the back 4, 5 and 1 as its own, so an odd factor and the unscaled case
    // are covered too.
    for (uint32_t scale : {8u, 10u, 3u}) {
        SCOPED_TRACE(scale);
        const SimWindowLayout l = sim_window_layout(scale);
        std::vector<uint32_t> pixels;
        sim_window_draw(l, front, back.data(), SimWindowStrip{}, &pixels);
        ASSERT_EQ(pixels.size(), (size_t)l.width * l.height);
        std::vector<uint8_t> dots((size_t)l.front.w * l.front.h * 3);
        // The expected dots come from the same routine the window uses: this checks their place
        // and channel order in the window, not the shape of a dot.
        sim_led_matrix_draw_dots(front, l.front_scale, dots.data());
        for (uint32_t y = 0; y < l.front.h; y++)
            for (uint32_t x = 0; x < l.front.w; x++)
                ASSERT_EQ(
                    pixels[(size_t)(l.front.y + y) * l.width + l.front.x + x],
                    rgb(&dots[3 * ((size_t)y * l.front.w + x)])
                ) << x << "," << y;
        for (uint32_t y = 0; y < l.back.h; y++)
            for (uint32_t x = 0; x < l.back.w; x++) {
                // The division undoes the repetition: at a back factor of 4, window columns 0 to 3
                // read panel column 0 and columns 4 to 7 read column 1.
                const uint32_t g = back[(y / l.back_scale) * BACK_PANEL_WIDTH + x / l.back_scale];
                ASSERT_EQ(
                    pixels[(size_t)(l.back.y + y) * l.width + l.back.x + x], g << 16 | g << 8 | g
                ) << x << "," << y;
            }
    }
}

/* A display drawn again alone leaves the window as a whole drawing of the new pictures would. */
TEST(WindowView, ADisplayDrawnAgainAloneEqualsTheWholeDrawing) {
    std::vector<uint8_t> front_a(SIM_LED_MATRIX_RGB_SIZE), front_b(SIM_LED_MATRIX_RGB_SIZE);
    for (uint32_t i = 0; i < front_a.size(); i++) {
        front_a[i] = (uint8_t)(i * 7);
        // Four bytes of five are zero, so much that was lit in the first picture must go dark. A
        // partial drawing that skipped dark dots would leave the old ones behind.
        front_b[i] = (uint8_t)(i % 5 ? 0 : i * 13);
    }
    std::vector<uint8_t> back_a(BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT), back_b(back_a.size());
    for (uint32_t i = 0; i < back_a.size(); i++) {
        back_a[i] = (uint8_t)((i % 16) * 17);
        back_b[i] = (uint8_t)(((i / 7) % 16) * 17);
    }
    // With the lights known the strip holds a swatch as well as text, and the partial drawings
    // must leave both untouched.
    SimWindowStrip strip;
    strip.lights_known = true;
    strip.lights_g = 0x80;
    for (uint32_t scale : {8u, 3u}) {
        SCOPED_TRACE(scale);
        const SimWindowLayout l = sim_window_layout(scale);
        std::vector<uint32_t> whole, part;
        sim_window_draw(l, front_b.data(), back_a.data(), strip, &whole);
        sim_window_draw(l, front_a.data(), back_a.data(), strip, &part);
        sim_window_draw_front(l, front_b.data(), &part);
        EXPECT_EQ(part, whole);
        // `part` already holds the second front from the step before, so only the back is still to
        // be replaced.
        sim_window_draw(l, front_b.data(), back_b.data(), strip, &whole);
        sim_window_draw_back(l, back_b.data(), &part);
        EXPECT_EQ(part, whole);
    }
}

TEST(WindowView, StripSaysWhatTheModelsSay) {
    // The defaults stand for a board about which nothing has been read yet.
    SimWindowStrip s;
    EXPECT_EQ(sim_window_strip_line(s, 0), "switch zolt  lights none");
    EXPECT_EQ(sim_window_strip_line(s, 1), "usb off  battery absent");
    s.position = CoprocInputSwitchSettings;
    s.lights_known = true;
    s.lights_preset = 2;
    s.lights_r = 0xFF;
    s.lights_b = 0x08;
    s.usb_power = true;
    // 9050 mV gives 9 whole volts and 50 / 100 = 0 tenths: the rest is cut off, not rounded up to
    // 9.1.
    s.vbus_mv = 9050;
    s.battery_present = true;
    s.battery_percent = 100;
    EXPECT_EQ(sim_window_strip_line(s, 0), "switch settings  lights fade FF0008");
    EXPECT_EQ(sim_window_strip_line(s, 1), "usb 9.0 V  battery 100 %");

    /* The swatch shows the colour; text and swatch stay inside the strip. */
    const SimWindowLayout l = sim_window_layout(8);
    // Both pictures are all zero, so the two colours counted below are expected from the strip
    // alone.
    uint8_t front[SIM_LED_MATRIX_RGB_SIZE] = {};
    std::vector<uint8_t> back(BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT);
    std::vector<uint32_t> pixels;
    sim_window_draw(l, front, back.data(), s, &pixels);
    size_t swatch = 0, text = 0;
    for (uint32_t y = 0; y < l.height; y++)
        for (uint32_t x = 0; x < l.width; x++) {
            const uint32_t p = pixels[(size_t)y * l.width + x];
            const bool in_strip = y >= l.strip.y && y < l.strip.y + l.strip.h &&
                                  x >= l.strip.x && x < l.strip.x + l.strip.w;
            if (p == 0xFF0008) {
                EXPECT_TRUE(in_strip) << x << "," << y;
                swatch++;
            }
            if (p == 0xE0E0E0) {
                EXPECT_TRUE(in_strip) << x << "," << y;
                text++;
            }
        }
    // The position checks above also pass when no pixel matches, so these lower bounds are what
    // proves that swatch and text were drawn at all.
    EXPECT_GT(swatch, 100u);
    EXPECT_GT(text, 500u);
}

} // namespace
