#pragma once

/* The icon menu: rows of icon, label, optional sub-label and arrow, walked with the encoder;
 * Ok or Start call the focused row's callback with its index. */

#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Menu Menu;

typedef void (*MenuItemCallback)(uint32_t index, void* context);

Menu* menu_alloc(Widget* parent);
void menu_free(Menu* menu);
Widget* menu_get_base(Menu* menu);
/* The label is copied; the icon is an image file path. With a sub-label the arrow shows. */
void menu_add_item(
    Menu* menu,
    const char* label,
    const char* sub_label,
    const char* icon_path,
    uint32_t index,
    MenuItemCallback callback,
    void* context
);
/* Focuses the row at that position; past the last row stops the system. */
void menu_set_selected_item_index(Menu* menu, uint32_t position);

#ifdef __cplusplus
}
#endif
