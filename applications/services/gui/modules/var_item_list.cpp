/*
 * Builds settings rows whose values are edited in place. The add functions create a row with a
 * cursor, a label and an editor, then draw the editor's text. Short key events reach
 * var_item_list_input, which moves the group's focus or, while list->edited is set, changes that
 * editor's value and calls the row's callback. Entering and leaving edit mode swap the focused and
 * edited states by hand, and list->edited has to agree with them. LVGL owns the objects, and the
 * editor's destructor frees the copied strings.
 */
#include "var_item_list_i.h"

#include "list_common.h"
#include "submenu_i.h"

#include <check.h>
#include <lv_fonts.h>

#include <stdlib.h>
#include <string.h>

static LIST_PART_CLASS(var_item_class, &lv_obj_class, "var-item", VarItem);
static LIST_PART_CLASS(var_item_cursor_class, &lv_label_class, "var-item-cursor", lv_label_t);
static LIST_PART_CLASS(var_item_arrow_class, &lv_label_class, "var-item-arrow", lv_label_t);

namespace {

// Runs when LVGL deletes the editor, also as part of deleting its row or list, so the strings live
// as long as the object that shows them.
void var_item_editor_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    VarItemEditor* editor = (VarItemEditor*)obj;
    free(editor->suffix);
    // LVGL zero-fills a new object, so an editor without choices has a count of 0 and the loop is
    // skipped.
    for (uint32_t i = 0; i < editor->choices.count; i++)
        free(editor->choices.text[i]);
    free(editor->choices.text);
    editor->suffix = nullptr;
    editor->choices.text = nullptr;
    editor->choices.count = 0;
}

const lv_obj_class_t var_item_editor_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = var_item_editor_destructor,
    .event_cb = nullptr,
    .name = "var-item-editor",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(VarItemEditor),
    .theme_inheritable = 1,
};

char* copy_or_null(const char* text) {
    // A null suffix stays null, which the redraw takes as no suffix and no blank.
    if (!text)
        return nullptr;
    char* copy = strdup(text);
    ruvo_check(copy);
    return copy;
}

void var_item_focus_changed(lv_event_t* event) {
    VarItem* item = (VarItem*)lv_event_get_current_target(event);
    // LVGL puts the focused state on the row, not on its children, so it is copied to the cursor.
    // The handler is registered for both focus events, and the comparison is false for the
    // defocus.
    lv_obj_set_state(item->cursor, LV_STATE_FOCUSED, lv_event_get_code(event) == LV_EVENT_FOCUSED);
}

// The group's own focus stays on the row and only the visible states change, so the same row is
// still focused when editing ends.
void var_item_list_enter_edit(VarItemList* list, VarItem* item) {
    lv_obj_add_state(&item->editor->obj, LV_STATE_EDITED);
    lv_obj_remove_state(&item->obj, LV_STATE_FOCUSED);
    lv_obj_remove_state(item->cursor, LV_STATE_FOCUSED);
    lv_obj_add_state(item->cursor, LV_STATE_EDITED);
    list->edited = item->editor;
}

void var_item_list_leave_edit(VarItemList* list) {
    // list->edited must not be null here, as the row is found through it; both callers test it
    // first.
    VarItem* item = list->edited->item;
    lv_obj_remove_state(&item->editor->obj, LV_STATE_EDITED);
    lv_obj_add_state(&item->obj, LV_STATE_FOCUSED);
    lv_obj_remove_state(item->cursor, LV_STATE_EDITED);
    lv_obj_add_state(item->cursor, LV_STATE_FOCUSED);
    list->edited = nullptr;
}

void var_item_editor_change(VarItemEditor* editor, int32_t direction) {
    // At a limit nothing changes and no callback runs. One step cannot overshoot, since the range
    // is a whole number of steps and values stay on that grid: 0 to 10 by 5 goes 0, 5, 10 and
    // stops. A step of 0 ends here too, because min equals max.
    if (direction > 0 ? editor->value >= editor->max : editor->value <= editor->min)
        return;
    editor->value += direction * editor->step;
    // The callback runs before the redraw, so a value or flags it sets are what gets drawn. The
    // row must still exist when it returns.
    if (editor->callback)
        editor->callback(editor->item, editor->context);
    var_item_editor_redraw(editor);
}

bool var_item_list_input(Widget* widget, const InputEvent* event) {
    VarItemList* list = (VarItemList*)widget;
    // Press, long and other types are left unconsumed for whoever handles the event next.
    if (event->type != InputTypeShort)
        return false;
    switch (event->key) {
    case InputKeyUp:
    case InputKeyDown:
        // Up raises the value, so on a selector it goes to the next higher position. The key
        // counts as consumed even at a limit.
        if (list->edited)
            var_item_editor_change(list->edited, event->key == InputKeyUp ? 1 : -1);
        else
            list_move_focus(list->group, event);
        return true;
    case InputKeyOk:
    case InputKeyStart: {
        if (list->edited) {
            // Ok ends editing without another callback, unlike Back, as the changes have already
            // been reported.
            var_item_list_leave_edit(list);
        } else {
            VarItem* item = (VarItem*)lv_group_get_focused(list->group);
            // An empty list has no focused row; the key is consumed all the same.
            if (item)
                var_item_list_enter_edit(list, item);
        }
        return true;
    }
    case InputKeyBack: {
        if (!list->edited)
            return false; /* the application's */
        // Leaving edit mode clears list->edited, so the editor is kept here for the callback.
        VarItemEditor* editor = list->edited;
        var_item_list_leave_edit(list);
        if (editor->callback)
            editor->callback(editor->item, editor->context);
        return true;
    }
    default:
        return false;
    }
}

void var_item_list_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    VarItemList* list = (VarItemList*)obj;
    list->group = list_setup(obj);
    widget_set_input_feed_callback(&list->base, var_item_list_input);
}

void var_item_list_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // A group is not a child of the object, so deleting the list would leave it behind.
    lv_group_delete(((VarItemList*)obj)->group);
}

/* The range must split into whole steps; a step of 0 only fits a single value. */
void var_item_check_range(int32_t min, int32_t max, int32_t step) {
    if (min > max)
        ruvo_crash("Range error: min > max");
    // Widened before the subtraction: INT32_MIN to INT32_MAX spans 4294967295, which an int32_t
    // cannot hold.
    const int64_t range = (int64_t)max - min;
    // Step 0 is sorted out first, as the remainder would divide by zero. For 0 to 10, step 5
    // leaves 0 and passes, while step 3 leaves 1 and stops.
    if (step < 0 || (step == 0 ? range != 0 : range % step != 0))
        ruvo_crash("Step error: range must be evenly divisible");
}

// Builds the row without drawing its value. The callers see to that once the data is complete,
// which for a selector is after its choices are copied.
VarItem* var_item_add(
    VarItemList* list,
    const char* label,
    VarItemType type,
    int32_t min,
    int32_t max,
    int32_t step,
    const char* suffix,
    VarItemChangeCallback callback,
    void* context
) {
    ruvo_check(list);
    ruvo_check(label);
    VarItem* item = (VarItem*)list_row_create(&list->base.base, list->group, &var_item_class);
    item->cursor = list_part_create(&var_item_cursor_class, &item->obj);
    lv_label_set_text(item->cursor, LIST_CURSOR_TEXT);
    item->label = lv_label_create(&item->obj);
    lv_label_set_text(item->label, label);
    lv_obj_set_flex_grow(item->label, 1);

    VarItemEditor* editor = (VarItemEditor*)list_part_create(&var_item_editor_class, &item->obj);
    item->editor = editor;
    // The way back from editor to row, needed to leave edit mode and to hand the row to the
    // callback.
    editor->item = item;
    lv_obj_remove_flag(&editor->obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(&editor->obj, LV_FLEX_FLOW_ROW);
    // In a row flow the creation order is the order on screen: left arrow, text, right arrow.
    editor->arrow_left = list_part_create(&var_item_arrow_class, &editor->obj);
    editor->text = lv_label_create(&editor->obj);
    editor->arrow_right = list_part_create(&var_item_arrow_class, &editor->obj);
    // The arrow characters depend on the theme's font, so the theme is asked once the editor
    // exists on its display.
    const bool tiny = lv_theme_get_font_normal(&editor->obj) == &lv_font_tiny5_8;
    lv_label_set_text(editor->arrow_left, tiny ? "\xE2\x97\x83" : "<");
    lv_label_set_text(editor->arrow_right, tiny ? "\xE2\x96\xB9" : ">");
    editor->min = min;
    editor->max = max;
    editor->step = step;
    editor->value = min;
    editor->type = type;
    editor->suffix = copy_or_null(suffix);
    editor->callback = callback;
    editor->context = context;

    lv_obj_add_event_cb(&item->obj, var_item_focus_changed, LV_EVENT_FOCUSED, nullptr);
    lv_obj_add_event_cb(&item->obj, var_item_focus_changed, LV_EVENT_DEFOCUSED, nullptr);
    // LVGL focuses the first object of a group as it is added, before the handlers above are
    // attached, so that row's cursor gets its state here.
    if (lv_group_get_focused(list->group) == &item->obj)
        lv_obj_add_state(item->cursor, LV_STATE_FOCUSED);
    return item;
}

// text_of reads the text at a position, which lets plain string arrays and key-value pairs share
// the copying.
void var_item_set_choices(VarItem* item, uint32_t count, const char* (*text_of)(const void*, uint32_t), const void* source) {
    VarItemEditor* editor = item->editor;
    editor->choices.text = (char**)calloc(count, sizeof(char*));
    // Both callers rule out a count of 0, so null here can only mean that memory ran out.
    ruvo_check(editor->choices.text);
    for (uint32_t i = 0; i < count; i++) {
        const char* text = text_of(source, i);
        ruvo_check(text);
        editor->choices.text[i] = copy_or_null(text);
    }
    // Set once the copies are in place: while the count is 0, a redraw shows an empty text instead
    // of reading the array.
    editor->choices.count = count;
    var_item_editor_redraw(editor);
}

} // namespace

LIST_WIDGET_CLASS(
    var_item_list_lvgl_class,
    "widget-var-item-list",
    VarItemList,
    var_item_list_constructor,
    var_item_list_destructor
);

// Works from the editor's stored fields alone, so it has to run after a change of value, flags or
// choices.
void var_item_editor_redraw(VarItemEditor* editor) {
    // An arrow is disabled when its direction is exhausted; with min equal to max both are.
    lv_obj_set_state(editor->arrow_left, LV_STATE_DISABLED, editor->value == editor->min);
    lv_obj_set_state(editor->arrow_right, LV_STATE_DISABLED, editor->value == editor->max);
    const long value = editor->value;
    // Infinity goes before the formatting by type. With max 60 and VarItemFlagMaxIsInf, 60 shows
    // the sign while 59 is still written as a number.
    if ((editor->value == editor->min && (editor->flags & VarItemFlagMinIsInf)) ||
        (editor->value == editor->max && (editor->flags & VarItemFlagMaxIsInf))) {
        lv_label_set_text(editor->text, VAR_ITEM_INFINITY);
        return;
    }
    switch (editor->type) {
    case VarItemTypeSpinbox:
        if (editor->suffix)
            lv_label_set_text_fmt(editor->text, "%ld %s", value, editor->suffix);
        else
            lv_label_set_text_fmt(editor->text, "%ld", value);
        break;
    case VarItemTypeTimebox: {
        // 125 splits into 2 and 5 and shows "2:05", 120 shows "2 h", and 0 takes the first branch
        // as "0 m".
        const long hours = value / 60, minutes = value % 60;
        if (hours == 0)
            lv_label_set_text_fmt(editor->text, "%ld m", minutes);
        else if (minutes == 0)
            lv_label_set_text_fmt(editor->text, "%ld h", hours);
        else
            lv_label_set_text_fmt(editor->text, "%ld:%02ld", hours, minutes);
        break;
    }
    case VarItemTypeSelector: {
        /* Before its choices are in place the selector shows nothing. */
        if (editor->choices.count == 0) {
            lv_label_set_text(editor->text, "");
            break;
        }
        // The value is used as an index below. A range of 0 to count - 1 keeps it valid.
        ruvo_check(editor->value >= 0 && (uint32_t)editor->value < editor->choices.count);
        const char* choice = editor->choices.text[editor->value];
        if (editor->suffix)
            lv_label_set_text_fmt(editor->text, "%s %s", choice, editor->suffix);
        else
            lv_label_set_text_fmt(editor->text, "%s", choice);
        break;
    }
    case VarItemTypeSwitch:
        lv_label_set_text(editor->text, editor->value ? "On" : "Off");
        break;
    }
}

VarItemList* var_item_list_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&var_item_list_lvgl_class, &parent->base);
    // Runs the constructor, so the group and the input handler are ready before the first row is
    // added.
    lv_obj_class_init_obj(obj);
    return (VarItemList*)obj;
}

void var_item_list_free(VarItemList* list) {
    ruvo_check(list);
    // Takes the rows, editors, copied strings and group along, so VarItem pointers of this list
    // are invalid afterwards.
    lv_obj_delete(&list->base.base);
}

Widget* var_item_list_get_base(VarItemList* list) {
    ruvo_check(list);
    return &list->base;
}

VarItem* var_item_list_add_spinbox(
    VarItemList* list,
    const char* label,
    const char* suffix,
    int32_t min,
    int32_t max,
    int32_t step,
    VarItemChangeCallback callback,
    void* context
) {
    // Checked before any object is made; the redraw and the stepping rely on this range.
    var_item_check_range(min, max, step);
    VarItem* item = var_item_add(list, label, VarItemTypeSpinbox, min, max, step, suffix, callback, context);
    var_item_editor_redraw(item->editor);
    return item;
}

VarItem* var_item_list_add_timebox(
    VarItemList* list,
    const char* label,
    int32_t min,
    int32_t max,
    int32_t step,
    VarItemChangeCallback callback,
    void* context
) {
    var_item_check_range(min, max, step);
    VarItem* item = var_item_add(list, label, VarItemTypeTimebox, min, max, step, nullptr, callback, context);
    var_item_editor_redraw(item->editor);
    return item;
}

VarItem* var_item_list_add_selector(
    VarItemList* list,
    const char* label,
    const char* suffix,
    const char* const* choices,
    uint32_t count,
    VarItemChangeCallback callback,
    void* context
) {
    ruvo_check(choices);
    // The highest position, count - 1, is stored as an int32_t and must not be below 0. Three
    // choices give the range 0 to 2.
    ruvo_check(count > 0 && count <= (uint32_t)INT32_MAX);
    VarItem* item = var_item_add(
        list, label, VarItemTypeSelector, 0, (int32_t)count - 1, 1, suffix, callback, context
    );
    var_item_set_choices(
        item,
        count,
        [](const void* source, uint32_t i) { return ((const char* const*)source)[i]; },
        choices
    );
    return item;
}

VarItem* var_item_list_add_selector_key_value(
    VarItemList* list,
    const char* label,
    const char* suffix,
    const VarItemKeyValue* pairs,
    uint32_t count,
    VarItemChangeCallback callback,
    void* context
) {
    ruvo_check(pairs);
    ruvo_check(count > 0 && count <= (uint32_t)INT32_MAX);
    VarItem* item = var_item_add(
        list, label, VarItemTypeSelector, 0, (int32_t)count - 1, 1, suffix, callback, context
    );
    // The keys are copied but the pairs' values are not, which is why var_item_set_value_key_value
    // takes the pairs again.
    var_item_set_choices(
        item,
        count,
        [](const void* source, uint32_t i) { return ((const VarItemKeyValue*)source)[i].key; },
        pairs
    );
    return item;
}

VarItem* var_item_list_add_switch(
    VarItemList* list, const char* label, VarItemChangeCallback callback, void* context
) {
    VarItem* item = var_item_add(list, label, VarItemTypeSwitch, 0, 1, 1, nullptr, callback, context);
    var_item_editor_redraw(item->editor);
    return item;
}

void var_item_set_value(VarItem* item, int32_t value) {
    ruvo_check(item);
    VarItemEditor* editor = item->editor;
    ruvo_check(value >= editor->min && value <= editor->max);
    // The grid starts at min, not at 0: with min 1 and step 5, 11 is accepted because its offset
    // 10 divides by 5, while 10 is not.
    const int64_t offset = (int64_t)value - editor->min;
    ruvo_check(editor->step == 0 ? offset == 0 : offset % editor->step == 0);
    if (value == editor->value)
        return;
    editor->value = value;
    var_item_editor_redraw(editor);
}

void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* pairs, int32_t value) {
    ruvo_check(item);
    ruvo_check(pairs);
    VarItemEditor* editor = item->editor;
    // The bounds come from the item, so pairs needs an entry for each of its positions. With
    // values 10, 20 and 30, asking for 20 selects position 1.
    for (int32_t position = editor->min; position <= editor->max; position++) {
        if (pairs[position].value == value) {
            var_item_set_value(item, position);
            return;
        }
    }
    ruvo_crash("VarItem: no such value");
}

int32_t var_item_get_value(VarItem* item) {
    ruvo_check(item);
    return item->editor->value;
}

void var_item_set_flags(VarItem* item, uint32_t flags) {
    ruvo_check(item);
    // Replaces the whole set, so a flag that should stay has to be passed again.
    item->editor->flags = flags;
    var_item_editor_redraw(item->editor);
}
