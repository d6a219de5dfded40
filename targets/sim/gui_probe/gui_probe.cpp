#include "gui_probe.h"

#include <gui.h>
#include <modules/anim_image.h>
#include <modules/lottie_animation.h>
#include <widget.h>

#include <record.h>
#include <thread.h>

#include <freertos_host.h>
#include <lv_internal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

/* ---- the label survey: where each shown text lies, for the clipping check ---- */

std::string json_string(const char* text) {
    std::string out = "\"";
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += (char)*p;
        } else if (*p < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", *p);
            out += esc;
        } else {
            out += (char)*p;
        }
    }
    return out + "\"";
}

std::string json_area(const lv_area_t& a) {
    char buf[64];
    snprintf(buf, sizeof(buf), "[%d,%d,%d,%d]", (int)a.x1, (int)a.y1, (int)a.x2, (int)a.y2);
    return buf;
}

/* The renderer's break characters (compat/lvgl's lv_text.cpp). */
bool is_break(uint32_t c) {
    return c == ' ' || c == ',' || c == '.' || c == ';' || c == '-' || c == '_' || c == '/';
}

/* One shown label as JSON: its text, the box its glyphs' ink covers when laid out as the renderer
 * lays it out (lines, alignment, line spacing), the area the renderer lets it draw in (its
 * content box within every clipping ancestor and the display), its classes from the screen down,
 * its long mode, its line count, whether a line ends inside a word (a word wider than the
 * label), for a list row's label whether that row has the focus, and whether it lies in an
 * object that scrolls up and down (one whose content reaches above or below it). */
std::string survey_label(lv_obj_t* obj, const char* display, const lv_area_t& drawn_in,
                         const std::string& chain, int row_focused, bool in_scroller) {
    const char* text = lv_label_get_text(obj);
    const lv_font_t* font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
    const int32_t ls = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
    const int32_t line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
    const lv_text_align_t align = lv_obj_get_style_text_align(obj, LV_PART_MAIN);
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    const int32_t max_w = lv_label_get_wrap_width(obj);
    const bool recolor = lv_label_get_recolor(obj);
    const uint32_t n = lv_text_break_lines(text, font, ls, max_w, recolor, nullptr, 0);
    std::vector<lv_text_line_t> lines(n);
    lv_text_break_lines(text, font, ls, max_w, recolor, lines.data(), n);
    lv_area_t ink = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    bool broken_word = false;
    const int32_t cw = lv_area_get_width(&content);
    int32_t y = content.y1;
    for (uint32_t li = 0; li < n; li++) {
        const lv_text_line_t& ln = lines[li];
        int32_t x = content.x1;
        if (align == LV_TEXT_ALIGN_CENTER)
            x += (cw - ln.width) / 2;
        else if (align == LV_TEXT_ALIGN_RIGHT)
            x += cw - ln.width;
        uint32_t i = 0, last = 0;
        int cmd_state = 0;
        while (i < ln.len) {
            last = lv_text_utf8_next(ln.start, &i);
            if (recolor && lv_text_is_cmd(&cmd_state, last))
                continue;
            uint32_t j = i;
            const uint32_t next = j < ln.len ? lv_text_utf8_next(ln.start, &j) : 0;
            lv_font_glyph_dsc_t g;
            if (lv_font_get_glyph_dsc(font, &g, last, next) && g.box_w > 0 && g.box_h > 0) {
                const int32_t gx = x + g.ofs_x;
                const int32_t gy = y + font->line_height - font->base_line - g.box_h - g.ofs_y;
                ink.x1 = LV_MIN(ink.x1, gx);
                ink.y1 = LV_MIN(ink.y1, gy);
                ink.x2 = LV_MAX(ink.x2, gx + g.box_w - 1);
                ink.y2 = LV_MAX(ink.y2, gy + g.box_h - 1);
            }
            x += lv_font_get_glyph_width(font, last, next) + ls;
        }
        /* a wrapped line that ends in a word the next line goes on with */
        const char* after = ln.start + ln.len;
        if (li + 1 < n && *after && *after != '\n' && *after != ' ' && ln.len > 0 && !is_break(last))
            broken_word = true;
        y += font->line_height + line_space;
    }
    if (ink.x1 > ink.x2)
        return "";
    char tail[160];
    snprintf(tail, sizeof(tail),
             ",\"long_mode\":%d,\"lines\":%u,\"broken_word\":%s,\"row_focused\":%d,"
             "\"in_scroller\":%s}",
             (int)lv_label_get_long_mode(obj), n, broken_word ? "true" : "false", row_focused,
             in_scroller ? "true" : "false");
    return "{\"display\":\"" + std::string(display) + "\",\"text\":" + json_string(text) +
           ",\"ink\":" + json_area(ink) + ",\"drawn_in\":" + json_area(drawn_in) +
           ",\"content\":" + json_area(content) + ",\"chain\":" + json_string(chain.c_str()) + tail;
}

/* Walks the tree as the renderer does: hidden objects and their children are not drawn, an
 * object draws within its own box and the area its parent lets it, and its children within its
 * box unless it lets them overflow. */
void survey_tree(lv_obj_t* obj, const char* display, const lv_area_t& clip, const std::string& chain,
                 int row_focused, bool in_scroller, std::string* out) {
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN))
        return;
    const char* name = lv_obj_get_class(obj)->name;
    const std::string here = chain.empty() ? std::string(name ? name : "?")
                                           : chain + ">" + (name ? name : "?");
    /* a list row: "menu-item", "submenu-item", "var-item" */
    const std::string cls = name ? name : "";
    if (cls == "menu-item" || cls == "submenu-item" || cls == "var-item")
        row_focused = lv_obj_has_state(obj, LV_STATE_FOCUSED) ? 1 : 0;
    lv_area_t own;
    const bool overlaps = lv_area_intersect(&own, &obj->coords, &clip);
    if (lv_obj_has_class(obj, &lv_label_class)) {
        lv_area_t content, drawn_in;
        lv_obj_get_content_coords(obj, &content);
        const bool opaque = (uint32_t)lv_obj_get_style_opa_recursive(obj, LV_PART_MAIN) *
                                lv_obj_get_style_text_opa(obj, LV_PART_MAIN) / 255 >= LV_OPA_MIN;
        const char* text = lv_label_get_text(obj);
        if (overlaps && opaque && text && text[0] && lv_area_intersect(&drawn_in, &content, &own)) {
            std::string entry = survey_label(obj, display, drawn_in, here, row_focused, in_scroller);
            if (!entry.empty())
                *out += (out->size() > 1 ? "," : "") + entry;
        }
    }
    /* a scrollable object whose content reaches above or below it: what it holds scrolls
     * into view */
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLLABLE) &&
        (lv_obj_get_scroll_top(obj) > 0 || lv_obj_get_scroll_bottom(obj) > 0))
        in_scroller = true;
    const bool overflow = lv_obj_has_flag(obj, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
    if (!overlaps && !overflow)
        return;
    const lv_area_t none = {0, 0, -1, -1};
    const lv_area_t& child_clip = overflow ? clip : (overlaps ? own : none);
    for (uint32_t i = 0; i < lv_obj_get_child_count(obj); i++)
        survey_tree(lv_obj_get_child(obj, (int32_t)i), display, child_clip, here, row_focused,
                    in_scroller, out);
}

std::string survey_labels() {
    std::string out = "[";
    for (lv_display_t* d = lv_display_get_next(nullptr); d; d = lv_display_get_next(d)) {
        const int32_t w = lv_display_get_horizontal_resolution(d);
        const int32_t h = lv_display_get_vertical_resolution(d);
        const char* name = w == 72 ? "front" : "back";
        const lv_area_t screen = {0, 0, w - 1, h - 1};
        for (lv_obj_t* root : {lv_display_get_layer_bottom(d), lv_display_get_screen_active(d),
                               lv_display_get_layer_top(d), lv_display_get_layer_sys(d)})
            if (root)
                survey_tree(root, name, screen, "", -1, false, &out);
    }
    return out + "]";
}

enum class ProbeKind { Label, Anim, Lottie, Survey };

struct ProbeRequest {
    bool clear = false;
    ProbeKind kind = ProbeKind::Label;
    GuiDisplayId display = GuiDisplayIdFront;
    std::string text; /* the label's text or the file's path */
    bool loaded = true;
    std::string survey; /* the survey's answer */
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
    if (request->kind == ProbeKind::Survey) {
        request->survey = survey_labels();
        gui_unlock(gui);
        ruvo_record_close(RECORD_GUI);
        request->done = true;
        return 0;
    }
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
    } else if (args.size() == 1 && args[0] == "labels") {
        request.kind = ProbeKind::Survey;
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
            "gui lottie <front|back> <path> | gui clear | gui labels"};
    }
    /* The survey only reads the tree: it needs no time to pass. */
    const bool survey = request.kind == ProbeKind::Survey;
    if (!ruvo_record_exists(RECORD_GUI) || (!survey && host_time_mode() == HostTimeModeManual)) {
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
    const std::string answer = request.survey;
    const std::string path = request.text;
    delete &request;
    if (survey)
        return {true, answer};
    if (!loaded)
        return {false, "cannot play " + path};
    return {true, cleared ? "cleared" : "placed"};
}
