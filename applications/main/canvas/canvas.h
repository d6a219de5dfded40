#pragma once

/* The canvas application: shows images and texts that a remote client places on either display
 * through the HTTP display resource. While it runs it is the record "CANVAS"; the first client
 * application id that draws owns it until it ends (Short Back, the last timed element expired,
 * or the loader's stop). */

#include <gui.h>

#include "core/string.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CANVAS "CANVAS"

typedef struct CanvasApp CanvasApp;

typedef enum : uint8_t {
    CanvasElementTypeImage = 0,
    CanvasElementTypeText = 1,
} CanvasElementType;

/* One element of a request, owned by the caller; the application copies what it keeps. */
typedef struct {
    /* Elements with the same id replace each other. */
    char* element_id;
    /* Seconds until the element goes; 0: none, and cancels a running one. */
    uint32_t timeout;
    uint16_t x;
    uint16_t y;
    GuiDisplayId display;
    CanvasElementType type;
    union {
        struct {
            RuvoString* file_path;
        } image;
        struct {
            char* text_str;
        } text;
    };
} CanvasElement;

/* The elements of one request, in its order. */
typedef struct {
    size_t size;
    size_t alloc;
    CanvasElement* elements;
} CanvasElementsArray_t;

/* Application entry (arguments ignored). */
int32_t canvas_app(void* args);

/* Caller's thread, with the record held open: claims the canvas for `app_id` if nobody owns
 * it, then applies the elements in order. False for another owner (nothing changes) or at the
 * first element that fails (the ones before it stay). */
bool canvas_show_elements(CanvasApp* canvas, const char* app_id, const CanvasElementsArray_t* elements);

void canvas_elements_array_init(CanvasElementsArray_t* array);
/* A new zeroed element at the end. */
CanvasElement* canvas_elements_array_push(CanvasElementsArray_t* array);
/* Clears every element and frees the storage. */
void canvas_elements_array_clear(CanvasElementsArray_t* array);
/* Frees the id and, by type, the path string or the text. */
void canvas_element_clear(CanvasElement* element);

#ifdef __cplusplus
}
#endif
