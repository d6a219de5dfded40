/*
 * Turns client text into typed values. A drawing body becomes an array of canvas elements:
 * api_display_draw_parse walks the JSON array and hands each item to parse_element, and one bad
 * item discards the whole drawing. The key table is shared by the name search and the input
 * message parser, so an index found by the one is the same slot in the actions array of the other.
 * Apart from that constant table nothing is kept between calls.
 */
#include "http_api_display_parse.h"

#include "http_api_path.h"

#include <mongoose.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define ASSETS_ROOT "/ext/assets"
/* Seconds whose milliseconds still fit the timer's 32 bits. */
#define DRAW_TIMEOUT_MAX 4294967u
#define POSITION_MAX     65535.0

const ApiInputKey api_input_keys[API_INPUT_KEYS_COUNT] = {
    {"up", InputKeyDown},     {"down", InputKeyUp},     {"ok", InputKeyOk},    {"back", InputKeyBack},
    {"start", InputKeyStart}, {"zolt", InputKeyZolt},   {"status", InputKeyStatus},
    {"off", InputKeyOff},     {"apps", InputKeyApps},   {"settings", InputKeySettings},
};

namespace {

// Tells a member that is absent, where a default applies, from one of the wrong type, which must
// fail the element; mg_json_get_num alone returns false for both.
bool present(struct mg_str json, const char* path) {
    int len = 0;
    return mg_json_get(json, path, &len) >= 0;
}

/* A whole number within [0, max]; false for anything else (strings, fractions, negatives). */
bool get_whole(struct mg_str json, const char* path, double max, double* value) {
    double v = 0;
    if (!mg_json_get_num(json, path, &v) || !std::isfinite(v) || v < 0 || v > max || std::floor(v) != v) {
        return false;
    }
    *value = v;
    return true;
}

bool parse_element(struct mg_str element, const char* app_id, CanvasElement* out) {
    if (element.len == 0 || element.buf[0] != '{') {
        return false;
    }
    char* id = mg_json_get_str(element, "$.id");
    if (id == nullptr) {
        return false;
    }
    // Stored before the other members are checked, so a later failure leaves the id in the
    // element, where the caller's clear of the array finds it.
    out->element_id = id;
    out->timeout = 0;
    if (present(element, "$.timeout")) {
        double t = 0;
        if (!mg_json_get_num(element, "$.timeout", &t) || !std::isfinite(t) || std::floor(t) != t) {
            return false;
        }
        // Out of range is clamped, not refused: -5 becomes 0 and 5000000000 becomes 4294967, while
        // 1.5 has already failed above. Clamping before the cast matters, as converting a double
        // that does not fit uint32_t is undefined.
        out->timeout = t <= 0 ? 0 : (t > DRAW_TIMEOUT_MAX ? DRAW_TIMEOUT_MAX : (uint32_t)t);
    }
    double x = 0, y = 0;
    if (!get_whole(element, "$.x", POSITION_MAX, &x) || !get_whole(element, "$.y", POSITION_MAX, &y)) {
        return false;
    }
    out->x = (uint16_t)x;
    out->y = (uint16_t)y;
    out->display = GuiDisplayIdFront;
    if (present(element, "$.display")) {
        char* display = mg_json_get_str(element, "$.display");
        bool front = display != nullptr && strcmp(display, "front") == 0;
        bool back = display != nullptr && strcmp(display, "back") == 0;
        free(display);
        if (!front && !back) {
            return false;
        }
        out->display = back ? GuiDisplayIdBack : GuiDisplayIdFront;
    }
    char* type = mg_json_get_str(element, "$.type");
    bool image = type != nullptr && strcmp(type, "image") == 0;
    bool text = type != nullptr && strcmp(type, "text") == 0;
    free(type);
    if (image) {
        out->type = CanvasElementTypeImage;
        char* path = mg_json_get_str(element, "$.path");
        if (path == nullptr) {
            return false;
        }
        // ASSETS_ROOT counts 12 bytes with its NUL, so this holds 268. With the two slashes, app
        // id and path may have 254 characters together; a longer pair is treated like a path that
        // is not clean, and the element itself still counts as valid.
        char full[sizeof(ASSETS_ROOT) + 256];
        bool inside = http_api_asset_path(app_id, strlen(app_id), path, strlen(path), full, sizeof(full));
        out->image.file_path = ruvo_string_alloc_set_str(inside ? full : "");
        free(path);
        return true;
    }
    if (text) {
        out->type = CanvasElementTypeText;
        out->text.text_str = mg_json_get_str(element, "$.text");
        return out->text.text_str != nullptr;
    }
    /* No type yet: the id alone is cleared as a text. */
    out->type = CanvasElementTypeText;
    return false;
}

} // namespace

extern "C" bool api_display_draw_parse(const char* body, size_t size, char** app_id,
                                       CanvasElementsArray_t* elements) {
    struct mg_str json = mg_str_n(body, size);
    canvas_elements_array_init(elements);
    *app_id = mg_json_get_str(json, "$.app_id");
    int len = 0;
    int offset = *app_id == nullptr ? -1 : mg_json_get(json, "$.elements", &len);
    if (offset < 0 || len < 2 || body[offset] != '[') {
        free(*app_id);
        *app_id = nullptr;
        return false;
    }
    struct mg_str array = mg_str_n(body + offset, (size_t)len);
    bool valid = true;
    // The array's length is not known beforehand: "$[0]", "$[1]" and so on are asked for until one
    // is not found. That is the normal end; another negative result means broken JSON and fails
    // the drawing.
    for (int i = 0; valid; i++) {
        char path[24];
        snprintf(path, sizeof(path), "$[%d]", i);
        int element_len = 0;
        int element_offset = mg_json_get(array, path, &element_len);
        if (element_offset < 0) {
            valid = element_offset == MG_JSON_NOT_FOUND;
            break;
        }
        // Pushed before it is parsed, so that a half-filled element already belongs to the array
        // and is covered by the clear below.
        CanvasElement* element = canvas_elements_array_push(elements);
        valid = parse_element(mg_str_n(array.buf + element_offset, (size_t)element_len), *app_id, element);
    }
    if (!valid || elements->size == 0) {
        canvas_elements_array_clear(elements);
        free(*app_id);
        *app_id = nullptr;
        return false;
    }
    return true;
}

extern "C" int api_input_find_key(const char* text) {
    size_t len = strlen(text);
    if (len == 0) {
        return -1;
    }
    // The first match in table order wins: "s" and "sta" give "start" (4), "stat" gives "status"
    // (6), "o" gives "ok" (2). Reordering the table changes what short texts mean. A text longer
    // than the name, such as "okay", does not match.
    for (int i = 0; i < API_INPUT_KEYS_COUNT; i++) {
        if (strncmp(api_input_keys[i].name, text, len) == 0) {
            return i;
        }
    }
    return -1;
}

extern "C" bool api_input_parse_message(const char* data, size_t size, int8_t actions[API_INPUT_KEYS_COUNT]) {
    struct mg_str json = mg_str_n(data, size);
    int len = 0;
    if (size == 0 || mg_json_get(json, "$", &len) < 0) {
        return false;
    }
    for (int i = 0; i < API_INPUT_KEYS_COUNT; i++) {
        // Fits the longest name: "$.settings" is 10 characters and a NUL. A longer key name needs
        // a larger buffer.
        char path[12];
        snprintf(path, sizeof(path), "$.%s", api_input_keys[i].name);
        double v = -1;
        actions[i] = -1;
        // {"up":1,"ok":0} gives 1 in slot 0, 0 in slot 2 and -1 elsewhere. Other numbers and other
        // types count as no change and do not fail the message.
        if (mg_json_get_num(json, path, &v) && (v == 0 || v == 1)) {
            actions[i] = (int8_t)v;
        }
    }
    return true;
}

extern "C" bool api_parse_percent(const char* text, bool allow_auto, uint8_t* value) {
    if (allow_auto && strcmp(text, "auto") == 0) {
        *value = 255;
        return true;
    }
    size_t len = strlen(text);
    // Three digits at most keep the sum below 1000, so it cannot overflow. Leading zeros pass:
    // "007" is 7, while "101" fails the range check and "0100" fails here.
    if (len == 0 || len > 3) {
        return false;
    }
    unsigned v = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (unsigned)(text[i] - '0');
    }
    if (v > 100) {
        return false;
    }
    *value = (uint8_t)v;
    return true;
}
