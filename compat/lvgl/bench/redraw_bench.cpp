/* Full redraws of a typical front screen (label, image, bar) and back screen (list rows with
 * text and a status column). Two modes:
 *   redraw_bench                 Google Benchmark: redraw times as ratios to a frame clear
 *   redraw_bench --once front|back N
 *                                N full redraws for callgrind (collect on lv_refr_now and the
 *                                drawing job), to count instructions per redraw. */

#include "lvgl.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Written only by setup, so time stands still for LVGL: animations cannot advance between redraws
// and each redraw does the same work.
uint32_t tick;
uint32_t tick_cb() {
    return tick;
}

/* block font: 5 x 7 boxes, advance 6 */
struct Font {
    lv_font_bitmap_glyph_t glyphs[96];
    // A 5 x 7 glyph is 35 bits, which rounds up to 5 bytes when rows are packed without padding.
    // All 96 glyphs use bitmap index 0 and so share these bytes.
    uint8_t bitmap[5];
    lv_font_bitmap_dsc_t dsc;
    lv_font_t font;
    Font() {
        memset(bitmap, 0xFF, sizeof(bitmap));
        for (int i = 0; i < 96; i++)
            glyphs[i] = {(uint32_t)(0x20 + i), 0, 6, 5, 7, 0, 0};
        // The font points into this same object, so a copied Font would still read the tables of
        // the one it was copied from.
        dsc = {glyphs, 96, bitmap};
        font = {};
        font.get_glyph_dsc = lv_font_bitmap_get_glyph_dsc;
        font.get_glyph_bitmap = lv_font_bitmap_get_glyph_bitmap;
        // The 7 glyph rows stand on the base line and one row lies below it, which gives the line
        // height of 8.
        font.line_height = 8;
        font.base_line = 1;
        font.dsc = &dsc;
    }
} block_font;

uint8_t icon_data[12 * 12 * 4];
lv_image_dsc_t icon;

// The pixels stay in the screen's buffer, so there is nothing to send. The ready call is still
// needed: without it the display would count as busy flushing and a later refresh would wait.
void flush(lv_display_t* d, const lv_area_t*, uint8_t*) {
    lv_display_flush_ready(d);
}

// Keeps the pixel memory together with the display that draws into it. LVGL holds the raw address
// of buf, so a Screen may be moved, which keeps the heap block, but it has to outlive the drawing
// up to lv_deinit.
struct Screen {
    std::vector<uint8_t> buf;
    lv_display_t* disp;
};

Screen make_front() {
    Screen s;
    s.buf.assign(72 * 16 * 3, 0);
    s.disp = lv_display_create(72, 16);
    lv_display_set_color_format(s.disp, LV_COLOR_FORMAT_RGB888);
    // Direct mode draws each pixel at its final place, so the buffer covers the whole screen: 72 *
    // 16 pixels of 3 bytes are 3456 bytes.
    lv_display_set_buffers(
        s.disp, s.buf.data(), nullptr, (uint32_t)s.buf.size(), LV_DISPLAY_RENDER_MODE_DIRECT
    );
    lv_display_set_flush_cb(s.disp, flush);
    lv_obj_t* scr = lv_display_get_screen_active(s.disp);
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
    lv_obj_t* img = lv_image_create(scr);
    lv_image_set_src(img, &icon);
    lv_obj_set_pos(img, 1, 2);
    lv_obj_t* label = lv_label_create(scr);
    lv_obj_set_style_text_font(label, &block_font.font, 0);
    lv_obj_set_style_text_color(label, lv_color_white(), 0);
    lv_label_set_text(label, "24:59");
    lv_obj_set_pos(label, 20, 2);
    lv_obj_t* bar = lv_bar_create(scr);
    lv_obj_set_size(bar, 71, 1);
    lv_obj_set_pos(bar, 1, 15);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0x4A0000), 0);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0xFF2020), LV_PART_INDICATOR);
    // An LVGL bar starts with the range 0 to 100, so 40 fills about 28 of the 71 pixels.
    lv_bar_set_value(bar, 40, LV_ANIM_OFF);
    return s;
}

Screen make_back() {
    Screen s;
    s.buf.assign(160 * 80, 0);
    s.disp = lv_display_create(160, 80);
    lv_display_set_color_format(s.disp, LV_COLOR_FORMAT_L8);
    lv_display_set_buffers(
        s.disp, s.buf.data(), nullptr, (uint32_t)s.buf.size(), LV_DISPLAY_RENDER_MODE_DIRECT
    );
    lv_display_set_flush_cb(s.disp, flush);
    lv_obj_t* scr = lv_display_get_screen_active(s.disp);
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
    lv_obj_t* list = lv_obj_create(scr);
    // 148 pixels here and 12 for the status column fill the width of 160.
    lv_obj_set_size(list, 148, 80);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_all(list, 2, 0);
    lv_obj_set_style_pad_row(list, 2, 0);
    const char* rows[] = {"SOUND        50%", "BRIGHTNESS  Auto", "DEBUG APPS     >"};
    for (int i = 0; i < 3; i++) {
        lv_obj_t* row = lv_obj_create(list);
        lv_obj_set_size(row, LV_PCT(100), LV_SIZE_CONTENT);
        lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
        lv_obj_set_style_pad_all(row, 4, 0);
        lv_obj_set_style_radius(row, 4, 0);
        // Row 0 is drawn as the selected entry, black on opaque white; the others skip the
        // background and use grey.
        lv_obj_set_style_bg_opa(row, i == 0 ? LV_OPA_COVER : LV_OPA_TRANSP, 0);
        lv_obj_set_style_bg_color(row, lv_color_white(), 0);
        lv_obj_t* ic = lv_image_create(row);
        lv_image_set_src(ic, &icon);
        lv_obj_set_style_image_recolor_opa(ic, LV_OPA_COVER, 0);
        lv_obj_set_style_image_recolor(ic, i == 0 ? lv_color_black() : lv_color_hex(0xAAAAAA), 0);
        lv_obj_t* l = lv_label_create(row);
        lv_obj_set_style_text_font(l, &block_font.font, 0);
        lv_obj_set_style_text_color(l, i == 0 ? lv_color_black() : lv_color_hex(0xAAAAAA), 0);
        lv_label_set_text(l, rows[i]);
    }
    lv_obj_t* status = lv_obj_create(scr);
    lv_obj_set_size(status, 12, 80);
    lv_obj_set_align(status, LV_ALIGN_RIGHT_MID);
    lv_obj_set_flex_flow(status, LV_FLEX_FLOW_COLUMN);
    for (int i = 0; i < 4; i++) {
        lv_obj_t* ic = lv_image_create(status);
        lv_image_set_src(ic, &icon);
    }
    return s;
}

// Invalidates the whole screen first, because lv_refr_now draws only dirty areas and an unchanged
// screen would cost almost nothing.
void full_redraw(lv_display_t* d) {
    lv_obj_invalidate(lv_display_get_screen_active(d));
    lv_refr_now(d);
}

// Has to run before make_front or make_back, which need a live library and a filled icon. Each
// caller pairs it with lv_deinit, since Google Benchmark may enter a benchmark function several
// times.
void setup() {
    tick = 0;
    lv_init();
    lv_tick_set_cb(tick_cb);
    for (size_t i = 0; i < sizeof(icon_data); i += 4) {
        icon_data[i] = icon_data[i + 1] = icon_data[i + 2] = 0xC0;
        // Every third pixel is transparent. As 12 is a multiple of 3, these form columns 0, 3, 6
        // and 9, so each icon row mixes skipped and opaque pixels.
        icon_data[i + 3] = (i / 4) % 3 ? 0xFF : 0;
    }
    icon = {
        {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_ARGB8888, 0, 12, 12, 48, 0},
        sizeof(icon_data),
        icon_data,
        nullptr,
        nullptr};
}

void BM_FrameClear(benchmark::State& state) {
    // 12800 + 3456 = 16256 bytes, the buffers of both screens together.
    std::vector<uint8_t> buf(160 * 80 + 72 * 16 * 3);
    for (auto _ : state) {
        memset(buf.data(), (int)state.iterations(), buf.size());
        benchmark::DoNotOptimize(buf.data());
    }
}

void BM_FrontRedraw(benchmark::State& state) {
    setup();
    Screen s = make_front();
    full_redraw(s.disp);
    for (auto _ : state)
        full_redraw(s.disp);
    lv_deinit();
}

void BM_BackRedraw(benchmark::State& state) {
    setup();
    Screen s = make_back();
    full_redraw(s.disp);
    for (auto _ : state)
        full_redraw(s.disp);
    lv_deinit();
}

BENCHMARK(BM_FrameClear);
BENCHMARK(BM_FrontRedraw);
BENCHMARK(BM_BackRedraw);

/* Ratios to the frame clear of the same run, not absolute times; wall time, since the drawing
 * runs on the drawing thread. */
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // The clear is registered first, so baseline_ is set before the redraws report. If a
            // filter leaves it out, baseline_ stays 0 and no ratio is printed, which also avoids
            // dividing by zero.
            if (r.benchmark_name() == "BM_FrameClear")
                baseline_ = r.GetAdjustedRealTime();
            else if (baseline_ > 0)
                printf(
                    "%-20s %.1f x the frame clear\n",
                    r.benchmark_name().c_str(),
                    r.GetAdjustedRealTime() / baseline_
                );
        }
        ConsoleReporter::ReportRuns(runs);
    }

  private:
    double baseline_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--once") {
        setup();
        Screen s = std::string(argv[2]) == "front" ? make_front() : make_back();
        full_redraw(s.disp); /* layout and image decode outside the count */
        // atoi gives 0 for text that is not a number; then only the uncounted redraw runs.
        int n = atoi(argv[3]);
        for (int i = 0; i < n; i++)
            full_redraw(s.disp);
        lv_deinit();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
