#pragma once

/* The text list: rows of a cursor and a wrapping label, walked with the encoder; Ok or Start
 * call the focused row's callback with its index. */

#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Submenu Submenu;

typedef void (*SubmenuItemCallback)(uint32_t index, void* context);

Submenu* submenu_alloc(Widget* parent);
void submenu_free(Submenu* submenu);
Widget* submenu_get_base(Submenu* submenu);
/* The label is copied. */
void submenu_add_item(
    Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback, void* context
);

#ifdef __cplusplus
}
#endif
