#pragma once

/* What the display, input and audio resources read from clients: the drawing request body, the
 * input WebSocket's messages and the number values of queries. */

#include <canvas.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The drawing body: "app_id" and at least one valid element. On success `app_id` (free with
 * free) and the elements are the caller's; on failure nothing is left to free. An image whose
 * app id or path would leave "/ext/assets/<app id>" gets an empty file path (it shows as an
 * unreadable image). */
bool api_display_draw_parse(const char* body, size_t size, char** app_id, CanvasElementsArray_t* elements);

/* Keys of the input resource, in table order ("up" and "down" crossed). */
#define API_INPUT_KEYS_COUNT 10
typedef struct {
    const char* name;
    InputKey key;
} ApiInputKey;
extern const ApiInputKey api_input_keys[API_INPUT_KEYS_COUNT];

/* The first key whose name begins with `text` (not empty); -1 for none. */
int api_input_find_key(const char* text);

/* An input WebSocket message: per key 1 (press), 0 (release) or -1 (no change). False when
 * the message is no JSON value. */
bool api_input_parse_message(const char* data, size_t size, int8_t actions[API_INPUT_KEYS_COUNT]);

/* A decimal number 0 to 100 made of digits only; with `allow_auto`, also "auto" as 255. */
bool api_parse_percent(const char* text, bool allow_auto, uint8_t* value);

#ifdef __cplusplus
}
#endif
