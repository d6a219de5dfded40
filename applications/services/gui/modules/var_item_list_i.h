#pragma once

#include "var_item_list.h"

typedef struct {
    char** text; /* owned copies */
    uint32_t count;
} VarItemSelectorChoices;

/* Class "var-item-editor": a row of the two arrows and the value text. */
typedef struct {
    lv_obj_t obj;
    lv_obj_t* arrow_left; /* "var-item-arrow" */
    lv_obj_t* text;
    lv_obj_t* arrow_right; /* "var-item-arrow" */
    int32_t min;
    int32_t max;
    int32_t step;
    int32_t value;
    uint32_t flags;
    char* suffix; /* owned copy, or null */
    VarItemSelectorChoices choices;
    VarItemChangeCallback callback;
    void* context;
    VarItemType type;
    VarItem* item;
} VarItemEditor;

/* Class "var-item". */
struct VarItem {
    lv_obj_t obj;
    lv_obj_t* cursor; /* "var-item-cursor" */
    lv_obj_t* label;
    VarItemEditor* editor;
};

struct VarItemList {
    Widget base;
    lv_group_t* group;
    VarItemEditor* edited; /* the editor in edit mode, or null */
};

#define VAR_ITEM_INFINITY "\xE2\x88\x9E"

extern const lv_obj_class_t var_item_list_lvgl_class;

/* The editor's text as it is drawn. */
void var_item_editor_redraw(VarItemEditor* editor);
