/* The request's element array: built and cleared by the display resource (a unit of its own,
 * so that the request parser needs nothing of the GUI). */

#include "canvas.h"

#include "core/check.h"

#include <cstdlib>
#include <cstring>

// Needed before the first push: the null pointer makes realloc act as a plain allocation.
extern "C" void canvas_elements_array_init(CanvasElementsArray_t* array) {
    array->size = 0;
    array->alloc = 0;
    array->elements = nullptr;
}

extern "C" CanvasElement* canvas_elements_array_push(CanvasElementsArray_t* array) {
    if (array->size == array->alloc) {
        // Room grows 4, 8, 16 and so on. The storage may move, so a pointer from an earlier push
        // is not valid after the next one.
        size_t alloc = array->alloc == 0 ? 4 : array->alloc * 2;
        CanvasElement* grown = static_cast<CanvasElement*>(realloc(array->elements, alloc * sizeof(CanvasElement)));
        ruvo_check(grown != nullptr);
        array->elements = grown;
        array->alloc = alloc;
    }
    CanvasElement* element = &array->elements[array->size++];
    // Null pointers and type 0, an image, let an element that was never filled in be cleared too.
    memset(element, 0, sizeof(*element));
    return element;
}

// The type must match the union member that was filled, as it decides how the content is freed.
extern "C" void canvas_element_clear(CanvasElement* element) {
    free(element->element_id);
    element->element_id = nullptr;
    if (element->type == CanvasElementTypeImage) {
        if (element->image.file_path != nullptr) {
            ruvo_string_free(element->image.file_path);
        }
        element->image.file_path = nullptr;
    } else {
        free(element->text.text_str);
        element->text.text_str = nullptr;
    }
}

extern "C" void canvas_elements_array_clear(CanvasElementsArray_t* array) {
    for (size_t i = 0; i < array->size; i++) {
        canvas_element_clear(&array->elements[i]);
    }
    free(array->elements);
    // Back to the empty state, so the array can be filled or cleared again.
    canvas_elements_array_init(array);
}
