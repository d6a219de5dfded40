/*
 * Runs raw bytes through the drawing body parser and the input message parser and aborts when a
 * result breaks the promises their callers rely on. An accepted drawing has an app id and at least
 * one complete element, and both must be released here.
 */
#include <http_api_display_parse.h>

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    char* app_id = nullptr;
    CanvasElementsArray_t elements;
    if (api_display_draw_parse(text, size, &app_id, &elements)) {
        if (app_id == nullptr || elements.size == 0)
            abort();
        for (size_t i = 0; i < elements.size; i++) {
            const CanvasElement* e = &elements.elements[i];
            if (e->element_id == nullptr || e->display > GuiDisplayIdBack || e->timeout > 4294967u)
                abort();
            if (e->type == CanvasElementTypeImage) {
                /* Empty, or inside the client's own asset folder. */
                const char* path = ruvo_string_get_cstr(e->image.file_path);
                /* No ".." element ("..bin" is a name like any other). */
                const size_t length = strlen(path);
                const bool parent = strstr(path, "/../") != nullptr ||
                                    (length >= 3 && strcmp(path + length - 3, "/..") == 0);
                if (path[0] != '\0' && (strncmp(path, "/ext/assets/", 12) != 0 || parent))
                    abort();
            } else if (e->text.text_str == nullptr) {
                abort();
            }
        }
        canvas_elements_array_clear(&elements);
        // The caller owns the id and the elements after a success only.
        free(app_id);
    } else if (app_id != nullptr || elements.size != 0) {
        // A refusal must leave nothing behind, because the request handler returns then without
        // freeing anything.
        abort();
    }
    int8_t actions[API_INPUT_KEYS_COUNT];
    if (api_input_parse_message(text, size, actions)) {
        // Each key's action is 1 for press, 0 for release or -1 for no change.
        for (int8_t a : actions)
            if (a < -1 || a > 1)
                abort();
    }
    return 0;
}
