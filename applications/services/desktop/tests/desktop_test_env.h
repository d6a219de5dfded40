#pragma once

/* The desktop on manual time with the real storage (in-memory medium), GUI, input service (fed
 * through its channel-0 receiver) and loader over the test applications' tables, with display
 * services that keep the frames they are handed. */

#include "input_test_service.h"
#include "loader_test_harness.h"
#include "modules_test_env.h"

#include <desktop.h>
#include <desktop_i.h>

#include <map>

extern "C" int32_t storage_srv(void* context);

namespace desktop_test {

inline Desktop* g_desktop = nullptr;
inline std::map<std::string, std::vector<uint8_t>> g_label_pictures;

std::vector<uint8_t> label_picture(const std::string& text);

/* The storage and GUI records first, the GUI, the input service, the loader, then the desktop;
 * the test applications note in the trace what happened to them. */
inline void start(const std::vector<std::string>& labels = {}) {
    storage_test::service();
    modules_test::run([] {
        ruvo_record_create(GUI_RECORD_POWER, &modules_test::g_power);
        ruvo_record_create(RECORD_FRONT_DISPLAY, &modules_test::g_front_service);
        ruvo_record_create(RECORD_BACK_DISPLAY, &modules_test::g_back_service);
    });
    input_test::service();
    RuvoThread* gui = ruvo_thread_alloc_service("Gui", 8192, gui_srv, nullptr);
    ruvo_thread_start(gui);
    ASSERT_TRUE(loader_test::advance_until([] { return ruvo_record_exists(RECORD_GUI); }));
    modules_test::run([] { modules_test::g_gui = (Gui*)ruvo_record_open(RECORD_GUI); });
    for (const std::string& text : labels)
        g_label_pictures[text] = label_picture(text);
    loader_test::start_loader();

    RuvoThread* thread = ruvo_thread_alloc_service("DesktopSrv", 8192, desktop_srv, nullptr);
    ruvo_thread_set_appid(thread, "desktop");
    ruvo_thread_start(thread);
    ASSERT_TRUE(loader_test::advance_until([] { return ruvo_record_exists(RECORD_DESKTOP); }));
    modules_test::run([] { g_desktop = (Desktop*)ruvo_record_open(RECORD_DESKTOP); });
}

inline uint32_t now() {
    return ruvo_get_tick();
}

/* Moves the switch as the co-processor reports it. */
inline void move_switch(InputSwitchPosition position) {
    input_test::feed({InputDeviceSwitch, 0, (uint8_t)position, 0});
}

/* A complete press of a button. */
inline void press_button(InputButton button) {
    input_test::feed({InputDeviceButton, 0, button, InputActionPress});
    harness::advance(50);
    input_test::feed({InputDeviceButton, 0, button, InputActionRelease});
}

inline bool trace_has(const std::string& entry) {
    for (const std::string& e : test_apps::trace_get())
        if (e == entry)
            return true;
    return false;
}

/* Advances one tick at a time until the trace holds `entry`; the tick it appeared at. */
inline uint32_t tick_of(const std::string& entry, uint32_t limit = 3000) {
    harness::settle();
    for (uint32_t i = 0; i < limit && !trace_has(entry); i++)
        harness::advance(1);
    EXPECT_TRUE(trace_has(entry)) << entry;
    return now();
}

inline bool covered() {
    bool shown = false;
    modules_test::run([&] { shown = desktop_overlay_show_requested(g_desktop->overlay); });
    return shown;
}

/* The last frame the GUI handed to the front display; reading it moves no tick. */
inline std::vector<uint8_t> front() {
    harness::settle();
    std::lock_guard<std::mutex> guard(modules_test::g_frames_mutex);
    return modules_test::g_front_frame;
}

inline bool all_black(const std::vector<uint8_t>& frame) {
    for (uint8_t v : frame)
        if (v)
            return false;
    return true;
}

/* What a label of that text looks like alone on the front display: placed by the test on the
 * Main layer before any application runs. */
inline std::vector<uint8_t> label_picture(const std::string& text) {
    lv_obj_t* label = nullptr;
    modules_test::locked([&] {
        label = lv_label_create(&modules_test::root(GuiDisplayIdFront, GuiLayerIdMain)->base);
        lv_label_set_text(label, text.c_str());
        lv_obj_set_style_text_font(label, lv_theme_get_font_normal(label), LV_PART_MAIN);
        lv_obj_set_style_text_color(label, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
        lv_obj_center(label);
    });
    modules_test::refresh();
    std::vector<uint8_t> picture = front();
    modules_test::locked([&] { lv_obj_delete(label); });
    modules_test::refresh();
    return picture;
}

} // namespace desktop_test
