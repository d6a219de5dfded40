#pragma once

/* Test fixture: LVGL on a manual tick, displays with caller buffers, a block font. */

#include "lvgl.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <vector>

/* Block font: every glyph A-Z, a-z, 0-9 is a solid 3x5 box drawn 1 px above the base line,
 * advance 4; blank advance 2. Line height 7, base line 1. */
const lv_font_t* test_font(void);

class LvTest : public ::testing::Test {
  protected:
    static uint32_t tick;
    static uint32_t tick_cb() {
        return tick;
    }
    static void flush_cb(lv_display_t* disp, const lv_area_t* area, uint8_t* px) {
        (void)area;
        (void)px;
        flush_count++;
        lv_display_flush_ready(disp);
    }
    static int flush_count;

    void SetUp() override {
        tick = 1000;
        flush_count = 0;
        lv_init();
        lv_tick_set_cb(tick_cb);
    }
    void TearDown() override {
        lv_deinit();
    }
    /* advances the tick in steps, running the timer handler after each step */
    void advance(uint32_t ms, uint32_t step = 1) {
        for (uint32_t t = 0; t < ms; t += step) {
            tick += step;
            lv_timer_handler();
        }
    }
    lv_display_t*
    make_display(int32_t w, int32_t h, lv_color_format_t cf, std::vector<uint8_t>& buf) {
        buf.assign((size_t)w * h * lv_color_format_get_size(cf), 0xEE);
        lv_display_t* d = lv_display_create(w, h);
        lv_display_set_color_format(d, cf);
        lv_display_set_buffers(
            d, buf.data(), nullptr, (uint32_t)buf.size(), LV_DISPLAY_RENDER_MODE_DIRECT
        );
        lv_display_set_flush_cb(d, flush_cb);
        return d;
    }
};
