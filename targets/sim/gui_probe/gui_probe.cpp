#include "gui_probe.h"

#include <gui.h>
#include <widget.h>

#include <record.h>
#include <thread.h>

#include <freertos_host.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

struct ProbeRequest {
    bool clear = false;
    GuiDisplayId display = GuiDisplayIdFront;
    std::string text;
    std::atomic<bool> done{false};
};

lv_obj_t* g_labels[GuiDisplayIdMax] = {}; // probe thread only, under the GUI lock

/* Widgets are touched from a firmware thread holding the GUI lock, as any application does. */
int32_t probe_body(void* context) {
    ProbeRequest* request = (ProbeRequest*)context;
    Gui* gui = (Gui*)ruvo_record_open(RECORD_GUI);
    gui_lock(gui);
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        if (g_labels[d] && (request->clear || d == (uint32_t)request->display)) {
            lv_obj_delete(g_labels[d]);
            g_labels[d] = nullptr;
        }
    }
    if (!request->clear) {
        Widget* root =
            gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), request->display);
        lv_obj_t* label = lv_label_create(&root->base);
        lv_label_set_text(label, request->text.c_str());
        /* A plain label takes no style from the front theme: the display's normal font, white. */
        lv_obj_set_style_text_font(label, lv_theme_get_font_normal(label), LV_PART_MAIN);
        lv_obj_set_style_text_color(label, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
        lv_obj_center(label);
        g_labels[request->display] = label;
    }
    gui_unlock(gui);
    ruvo_record_close(RECORD_GUI);
    request->done = true;
    return 0;
}

} // namespace

ControlReply gui_probe_control(const std::vector<std::string>& args) {
    // On the heap: a probe thread that answers after the wait below gave up still finds it.
    ProbeRequest& request = *new ProbeRequest();
    if (args.size() == 1 && args[0] == "clear") {
        request.clear = true;
    } else if (args.size() >= 2 && args[0] == "label" && (args[1] == "front" || args[1] == "back")) {
        request.display = args[1] == "front" ? GuiDisplayIdFront : GuiDisplayIdBack;
        for (size_t i = 2; i < args.size(); i++)
            request.text += (i > 2 ? " " : "") + args[i];
    } else {
        delete &request;
        return {false, "usage: gui label <front|back> <text> | gui clear"};
    }
    if (!ruvo_record_exists(RECORD_GUI) || host_time_mode() == HostTimeModeManual) {
        delete &request;
        return {false, "needs the GUI running on running time (not --manual-time)"};
    }
    RuvoThread* thread = ruvo_thread_alloc_ex("GuiProbe", 4096, probe_body, &request);
    ruvo_thread_start(thread);
    // Bounded: the GUI lock may be held by a stuck firmware thread.
    for (int i = 0; i < 500 && !request.done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!request.done)
        return {false, "the GUI did not answer"};
    while (ruvo_thread_get_state(thread) != RuvoThreadStateStopped)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ruvo_thread_free(thread);
    const bool cleared = request.clear;
    delete &request;
    return {true, cleared ? "cleared" : "placed"};
}
