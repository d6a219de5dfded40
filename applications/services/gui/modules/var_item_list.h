#pragma once

/* The settings list: rows of a label and a value editor, walked with the encoder. Ok or Start
 * edit the focused row in place (Up and Down then change the value, each change calling the
 * row's callback); Back while editing commits with one more callback. */

#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VarItemList VarItemList;
typedef struct VarItem VarItem;

typedef void (*VarItemChangeCallback)(VarItem* item, void* context);

/* An end shown as the infinity sign. */
enum {
    VarItemFlagMinIsInf = 1,
    VarItemFlagMaxIsInf = 2,
};

typedef enum {
    VarItemTypeSpinbox = 0,
    VarItemTypeTimebox = 1,
    VarItemTypeSelector = 2,
    VarItemTypeSwitch = 3,
} VarItemType;

typedef struct {
    const char* key; /* the text shown */
    int32_t value;
} VarItemKeyValue;

VarItemList* var_item_list_alloc(Widget* parent);
void var_item_list_free(VarItemList* list);
Widget* var_item_list_get_base(VarItemList* list);

/* min to max in steps; min above max or a range that is no whole multiple of the step stops
 * the system. The suffix (or null) follows the number after a blank. */
VarItem* var_item_list_add_spinbox(
    VarItemList* list,
    const char* label,
    const char* suffix,
    int32_t min,
    int32_t max,
    int32_t step,
    VarItemChangeCallback callback,
    void* context
);
/* Minutes, shown as "5 m", "1 h" or "1:05". */
VarItem* var_item_list_add_timebox(
    VarItemList* list,
    const char* label,
    int32_t min,
    int32_t max,
    int32_t step,
    VarItemChangeCallback callback,
    void* context
);
/* Positions 0 to count - 1 over copies of the texts. */
VarItem* var_item_list_add_selector(
    VarItemList* list,
    const char* label,
    const char* suffix,
    const char* const* choices,
    uint32_t count,
    VarItemChangeCallback callback,
    void* context
);
/* The same over the keys; the value is the position, not the pair's value. */
VarItem* var_item_list_add_selector_key_value(
    VarItemList* list,
    const char* label,
    const char* suffix,
    const VarItemKeyValue* pairs,
    uint32_t count,
    VarItemChangeCallback callback,
    void* context
);
/* "Off" 0 or "On" 1. */
VarItem* var_item_list_add_switch(
    VarItemList* list, const char* label, VarItemChangeCallback callback, void* context
);

/* On the item's grid from min to max, else the system stops; no callback runs. */
void var_item_set_value(VarItem* item, int32_t value);
/* Selects the first position whose pair carries the value; none stops the system. */
void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* pairs, int32_t value);
int32_t var_item_get_value(VarItem* item);
void var_item_set_flags(VarItem* item, uint32_t flags);

#ifdef __cplusplus
}
#endif
