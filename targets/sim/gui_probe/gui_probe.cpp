#include "gui_probe.h"

#include <gui.h>
#include <modules/anim_image.h>
#include <modules/lottie_animation.h>
#include <widget.h>

#include <record.h>
#include <thread.h>

#include <freertos_host.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

enum class ProbeKind { Label, Anim, Lottie };

struct ProbeRequest {
    bool clear = false;
    ProbeKind kind = ProbeKind::Label;
    GuiDisplayId display = GuiDisplayIdFront;
    std::string text; /* the label's text or the file's path */
    bool loaded = true;
    std::atomic<bool> done{false};
};

/* What the probe placed on each display; probe thread only, under the GUI lock. */
lv_obj_t* g_placed[GuiDisplayIdMax] = {};

/* A player or Lottie view on the Main layer, playing the file from its first frame. */
lv_obj_t* probe_place_player(ProbeRequest* request, Widget* root) {
    if (request->kind == ProbeKind::Anim) {
        AnimImage* anim = anim_image_alloc(root);
        request->loaded = anim_image_set_source(anim, request->text.c_str());
        return &anim_image_get_base(anim)->base;
    }
    LottieAnimation* view = lottie_animation_alloc(root);
    request->loaded = lottie_animation_set_source(view, request->text.c_str());
    return &lottie_animation_get_base(view)->base;
}

/* Widgets are touched from a firmware thread holding the GUI lock, as any application does. */
int32_t probe_body(void* context) {
    ProbeRequest* request = (ProbeRequest*)context;
    Gui* gui = (Gui*)ruvo_record_open(RECORD_GUI);
    gui_lock(gui);
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        if (g_placed[d] && (request->clear || d == (uint32_t)request->display)) {
            lv_obj_delete(g_placed[d]);
            g_placed[d] = nullptr;
        }
    }
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), request->display);
    if (!request->clear && request->kind != ProbeKind::Label) {
        lv_obj_t* player = probe_place_player(request, root);
        if (request->loaded) {
            g_placed[request->display] = player;
        } else {
            lv_obj_delete(player);
        }
    } else if (!request->clear) {
        /* On a black cover over the whole root, so whatever the running application shows
         * stays out of the picture. */
        lv_obj_t* cover = lv_obj_create(&root->base);
        lv_obj_set_size(cover, LV_PCT(100), LV_PCT(100));
        lv_obj_set_style_bg_color(cover, lv_color_hex(0x000000), LV_PART_MAIN);
        lv_obj_set_style_bg_opa(cover, LV_OPA_COVER, LV_PART_MAIN);
        lv_obj_set_style_border_width(cover, 0, LV_PART_MAIN);
        lv_obj_set_style_pad_all(cover, 0, LV_PART_MAIN);
        lv_obj_remove_flag(cover, LV_OBJ_FLAG_SCROLLABLE);
        lv_obj_t* label = lv_label_create(cover);
        lv_label_set_text(label, request->text.c_str());
        /* A plain label takes no style from the front theme: the display's normal font, white. */
        lv_obj_set_style_text_font(label, lv_theme_get_font_normal(label), LV_PART_MAIN);
        lv_obj_set_style_text_color(label, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
        lv_obj_center(label);
        g_placed[request->display] = cover;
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
    } else if (args.size() == 3 && (args[0] == "anim" || args[0] == "lottie") &&
               (args[1] == "front" || args[1] == "back")) {
        request.kind = args[0] == "anim" ? ProbeKind::Anim : ProbeKind::Lottie;
        request.display = args[1] == "front" ? GuiDisplayIdFront : GuiDisplayIdBack;
        request.text = args[2];
    } else {
        delete &request;
        return {
            false,
            "usage: gui label <front|back> <text> | gui anim <front|back> <path> | "
            "gui lottie <front|back> <path> | gui clear"};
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
    const bool loaded = request.loaded;
    const std::string path = request.text;
    delete &request;
    if (!loaded)
        return {false, "cannot play " + path};
    return {true, cleared ? "cleared" : "placed"};
}
