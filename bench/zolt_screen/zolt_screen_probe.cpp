/* The focus timer's running-interval screen, built as the Timer scene builds it in Interval
 * mode (state word and progress bar playing, the time label, both overlays hidden, the timer
 * card mirroring the front on the back), run for a number of 16 ms frames so callgrind can
 * count the LVGL timer pass and the displays' rendering per frame. Runs on the GUI service in
 * its unit harness, over the generated assets copied into the test medium. */

#include "modules_test_env.h"

#include <pause_overlay.h>
#include <progress_bar.h>
#include <timer_card.h>
#include <timer_indicator.h>
#include <timer_label.h>
#include <transition_overlay.h>

#include <modules/flex_layout.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

MODULES_TEST_DISPLAY_STUBS()

namespace {

#define Z "/ext/apps_assets/zolt/"

const char* const assets[] = {
    Z "animations/zolt_label_40x14.anim",       Z "animations/progress_bar_zolt_71x1.anim",
    Z "animations/transition_pause_72x16.anim", Z "images/pause_5x5.bin",
    Z "images/active_indicator_left_28x7.bin",  Z "images/active_indicator_right_28x7.bin",
};

void copy_assets(const std::string& folder) {
    storage_test::run([] {
        for (const char* dir : {"/ext/apps_assets", "/ext/apps_assets/zolt", Z "animations", Z "images"})
            storage_simply_mkdir(dir);
    });
    for (const char* path : assets) {
        std::ifstream in(folder + path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "no asset %s%s\n", folder.c_str(), path);
            exit(2);
        }
        std::stringstream data;
        data << in.rdbuf();
        storage_test::put(path, data.str());
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 3) {
        fprintf(stderr, "usage: %s <frames> <assets folder>\n", argv[0]);
        return 2;
    }
    const int frames = atoi(argv[1]);
    modules_test::start();
    copy_assets(argv[2]);

    using modules_test::locked;
    using modules_test::root;
    const TimerIndicatorAnimSources sources = {
        {Z "animations/zolt_label_40x14.anim", Z "animations/zolt_label_40x14.anim",
         Z "animations/zolt_label_40x14.anim", Z "animations/zolt_label_40x14.anim"},
        {Z "animations/zolt_label_40x14.anim"}};
    const ProgressBarPreset bar_preset = {Z "animations/progress_bar_zolt_71x1.anim", {0, 0, 74}};
    TimerLabel* label = nullptr;
    ProgressBar* bar = nullptr;
    TimerCard* card = nullptr;
    locked([&] {
        Widget* window = widget_alloc(root(GuiDisplayIdFront));
        FlexLayout* row = flex_layout_alloc(window, FlexLayoutTypeRow);
        flex_layout_set_spacing(row, 2);
        widget_set_size(flex_layout_get_base(row), LV_SIZE_CONTENT, LV_SIZE_CONTENT);
        TimerIndicator* indicator = timer_indicator_alloc(flex_layout_get_base(row));
        timer_indicator_set_anim_sources(indicator, &sources);
        timer_indicator_set_state(indicator, TimerIndicatorStateWork);
        /* The row gives its children its own height; the scene sizes them to their content. */
        widget_set_height(anim_image_get_base(timer_indicator_get_anim_image(indicator)), LV_SIZE_CONTENT);
        label = timer_label_alloc(flex_layout_get_base(row));
        widget_set_height(timer_label_get_base(label), LV_SIZE_CONTENT);
        bar = progress_bar_alloc(window);
        widget_set_pos(progress_bar_get_base(bar), 1, 15);
        progress_bar_set_preset(bar, &bar_preset);
        pause_overlay_alloc(window);
        transition_overlay_alloc(root(GuiDisplayIdFront));
        card = timer_card_alloc(root(GuiDisplayIdBack));
        timer_card_show_header(card, true);
    });
    /* Each second the engine's tick moves the label, the card and the bar, as the scene does. */
    uint32_t remain = 1197, elapsed = 3;
    for (int f = 0; f < frames; f++) {
        if (f % 62 == 0) {
            locked([&] {
                progress_bar_set_value(bar, (float)elapsed / (float)(elapsed + remain));
                timer_label_set_time(label, remain);
                timer_card_set_time(card, remain);
            });
            remain--;
            elapsed++;
        }
        harness::advance(16);
    }
    printf("%u\n", remain);
    fflush(stdout);
    harness::reap_finished_threads();
    _exit(0);
}
