/* The object tree: classes, creation and deletion, flags, states, events, groups. */

#include "lv_internal.h"

// Builds and tears down the widget tree, and carries events and keyboard focus through it.
// Creation has two steps: lv_obj_class_create_obj allocates an object and links it into its parent
// or display, then lv_obj_class_init_obj applies the theme and runs the constructors. Events go to
// the class handler first, then to registered callbacks, then up to the parent if the bubble flag
// is set. The events being sent form a stack-allocated list headed by lv_global.event_head, which
// deletion walks so that senders higher in the call stack learn that their target is gone. Focus
// changes in groups are reported through the same event path.
static void obj_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void obj_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void obj_event(const lv_obj_class_t* class_p, lv_event_t* e);

// Root of the class hierarchy. Its nonzero instance_size and its explicit editable and group_def
// values end the lookups that walk up base_class, so a subclass may leave these unset or on
// inherit.
const lv_obj_class_t lv_obj_class = {
    .base_class = nullptr,
    .constructor_cb = obj_constructor,
    .destructor_cb = obj_destructor,
    .event_cb = obj_event,
    .name = "obj",
    .width_def = LV_DPI_DEF,
    .height_def = LV_DPI_DEF,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = 1,
};

// Runs before the constructors of derived classes, so those can still clear any flag set here. The
// flags are OR-ed in, which keeps bits that are already set.
static void obj_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    obj->flags |= LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SNAPPABLE | LV_OBJ_FLAG_SCROLLABLE |
                  LV_OBJ_FLAG_SCROLL_ELASTIC | LV_OBJ_FLAG_SCROLL_MOMENTUM |
                  LV_OBJ_FLAG_SCROLL_WITH_ARROW | LV_OBJ_FLAG_SCROLL_ON_FOCUS;
    // A screen has no parent to hand scrolling on to, so only child objects get scroll chaining
    // and click focus.
    if (obj->parent)
        obj->flags |= LV_OBJ_FLAG_SCROLL_CHAIN | LV_OBJ_FLAG_CLICK_FOCUSABLE;
}

// Runs last in the destructor chain. It releases what the object holds outside its own memory
// block, while the block itself is freed later by obj_delete_core.
static void obj_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // Leaving the group must come before the styles are freed, because removing a focused object
    // changes its state and that triggers a style refresh.
    lv_group_remove_obj(obj);
    // A null callback matches every animation on this object, so none is left to write into freed
    // memory.
    lv_anim_delete(obj, nullptr);
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        // Only local styles belong to the object. Shared styles are owned by whoever registered
        // them and must outlive it, so just the array slot goes.
        if (obj->styles[i].is_local) {
            lv_style_reset(obj->styles[i].style);
            free(obj->styles[i].style);
        }
    }
    free(obj->styles);
    obj->styles = nullptr;
    obj->style_cnt = 0;
}

// Base handler that derived handlers reach through lv_obj_event_base. On focus it scrolls the
// object into view through its scrollable ancestors.
static void obj_event(const lv_obj_class_t* class_p, lv_event_t* e) {
    (void)class_p;
    lv_obj_t* obj = (lv_obj_t*)lv_event_get_current_target(e);
    lv_event_code_t code = lv_event_get_code(e);
    if (code == LV_EVENT_FOCUSED) {
        if (lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS))
            lv_obj_scroll_to_view_recursive(obj, LV_ANIM_ON);
    }
}

/* ---- creation --------------------------------------------------------------------------- */

static uint32_t class_instance_size(const lv_obj_class_t* c) {
    // Zero means the size is inherited, so the nearest ancestor with a real size decides how much
    // is allocated.
    while (c && c->instance_size == 0)
        c = c->base_class;
    return c ? c->instance_size : sizeof(lv_obj_t);
}

// Inserts child at pos and shifts later siblings up by one. pos must not exceed child_cnt; a pos
// equal to it appends. The child's own parent pointer is left for the caller to set.
static bool children_insert(lv_obj_t* parent, lv_obj_t* child, uint32_t pos) {
    if (parent->child_cnt == parent->child_cap) {
        // Capacity doubles from 4 to 8 to 16. The result of realloc is stored only on success, so
        // a failed call leaves the old array and its children intact.
        uint32_t cap = parent->child_cap ? parent->child_cap * 2 : 4;
        lv_obj_t** n = (lv_obj_t**)realloc(parent->children, cap * sizeof(lv_obj_t*));
        if (!n)
            return false;
        parent->children = n;
        parent->child_cap = cap;
    }
    memmove(
        &parent->children[pos + 1],
        &parent->children[pos],
        (parent->child_cnt - pos) * sizeof(lv_obj_t*)
    );
    parent->children[pos] = child;
    parent->child_cnt++;
    return true;
}

// Closes the gap so that siblings keep their order, and does nothing if child is not in the list.
// Capacity is kept, so an insert right after a removal needs no allocation.
static void children_remove(lv_obj_t* parent, lv_obj_t* child) {
    for (uint32_t i = 0; i < parent->child_cnt; i++) {
        if (parent->children[i] == child) {
            memmove(
                &parent->children[i],
                &parent->children[i + 1],
                (parent->child_cnt - i - 1) * sizeof(lv_obj_t*)
            );
            parent->child_cnt--;
            return;
        }
    }
}

// Allocates and links the object but runs no constructor, so the caller must pass the result to
// lv_obj_class_init_obj. Returns null if memory runs out, with nothing left linked to the parent.
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    uint32_t size = class_instance_size(class_p);
    // Zeroed memory gives flags, state, styles, events and children their empty start values; only
    // fields that need something else are set below.
    lv_obj_t* obj = (lv_obj_t*)calloc(1, size);
    if (!obj)
        return nullptr;
    obj->class_p = class_p;
    obj->parent = parent;
    obj->grow_size = -1;
    obj->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
    obj->scroll_dir = LV_DIR_ALL;
    obj->layout_inv = 1;
    if (parent) {
        if (!children_insert(parent, obj, parent->child_cnt)) {
            free(obj);
            return nullptr;
        }
        obj->coords.x1 = parent->coords.x1;
        obj->coords.y1 = parent->coords.y1;
        // Coordinates are inclusive, so an end one less than the start means an empty area. The
        // child starts with zero size at the parent's corner until layout places it.
        obj->coords.x2 = parent->coords.x1 - 1;
        obj->coords.y2 = parent->coords.y1 - 1;
    } else {
        // An object without a parent is a screen. It registers with the default display and fills
        // it: a width of 320 gives x from 0 to 319. Without a display it stays unregistered and
        // has zero size.
        lv_display_t* disp = lv_global.disp_default;
        obj->display = disp;
        if (disp) {
            lv_display_add_screen(disp, obj);
            lv_area_set(&obj->coords, 0, 0, disp->hor_res - 1, disp->ver_res - 1);
            obj->w = disp->hor_res;
            obj->h = disp->ver_res;
        }
    }
    return obj;
}

// Recurses to the root before calling anything, so base constructors run first and each derived
// one finds its base part already set up.
static void construct_chain(const lv_obj_class_t* c, lv_obj_t* obj) {
    if (c->base_class)
        construct_chain(c->base_class, obj);
    if (c->constructor_cb)
        c->constructor_cb(c, obj);
}

// Second half of creation. A null obj is ignored, so a failed allocation can be passed straight
// through, as lv_obj_create does.
void lv_obj_class_init_obj(lv_obj_t* obj) {
    if (!obj)
        return;
    lv_obj_mark_layout_as_dirty(obj);
    // Refreshing is switched off while the theme and constructors add styles, then done once for
    // all parts and properties. The earlier value is put back rather than true, so creating
    // objects inside a constructor does not switch it on too soon.
    bool refresh = lv_global.style_refresh_enabled;
    lv_global.style_refresh_enabled = false;
    // The theme has to come before the constructors because lv_theme_apply first strips existing
    // styles and would remove those a constructor added.
    lv_theme_apply(obj);
    construct_chain(obj->class_p, obj);
    lv_global.style_refresh_enabled = refresh;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    lv_group_t* def = lv_group_get_default();
    if (def && lv_obj_is_group_def(obj))
        lv_group_add_obj(def, obj);
    // The parent is told last, when the child is fully built, styled and possibly in the default
    // group, so handlers may use the child passed as parameter.
    if (obj->parent) {
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
    }
}

lv_obj_t* lv_obj_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

/* ---- deletion --------------------------------------------------------------------------- */

static void destruct_chain(lv_obj_t* obj) {
    // Goes from the most derived class to the root, the reverse of construct_chain, so a derived
    // destructor can still use base data.
    for (const lv_obj_class_t* c = obj->class_p; c; c = c->base_class)
        if (c->destructor_cb)
            c->destructor_cb(c, obj);
}

// Deletes a whole subtree without invalidating or notifying the parent; lv_obj_delete does that
// once for the top object. The is_deleting flag stops a handler from starting the same deletion
// again.
static void obj_delete_core(lv_obj_t* obj) {
    if (obj->is_deleting)
        return;
    obj->is_deleting = 1;
    // Sent while the object still has its children, styles and callbacks, so DELETE handlers see
    // it whole. A parent therefore gets this event before its children do.
    lv_obj_send_event(obj, LV_EVENT_DELETE, nullptr);
    // Marks events still being delivered to this object further up the call stack. Their senders
    // test the mark after each callback and return without touching the freed object.
    for (lv_event_t* e = lv_global.event_head; e; e = e->prev)
        if (e->current_target == obj)
            e->deleted = 1;
    // Each child removes itself from the array at the end of its own deletion, so index 0 is a
    // different object on the next pass.
    while (obj->child_cnt)
        obj_delete_core(obj->children[0]);
    destruct_chain(obj);
    lv_event_list_clear(&obj->event_list);
    if (obj->parent) {
        children_remove(obj->parent, obj);
    } else {
        // A screen does not go by its display field here: it is taken off the list of every
        // display.
        for (lv_display_t* d = lv_global.disp_head; d; d = d->next)
            lv_display_remove_screen(d, obj);
    }
    free(obj->children);
    free(obj);
}

// Public entry for deletion. Ignores null and objects already being deleted. The screen area is
// invalidated first, while the coordinates still exist.
void lv_obj_delete(lv_obj_t* obj) {
    if (!obj || obj->is_deleting)
        return;
    lv_obj_invalidate(obj);
    // The parent is saved because obj is freed before the notifications below are sent. They carry
    // a null parameter, since there is no child left to point to.
    lv_obj_t* parent = obj->parent;
    if (parent)
        lv_obj_mark_layout_as_dirty(parent);
    obj_delete_core(obj);
    if (parent && !parent->is_deleting) {
        lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, nullptr);
        lv_obj_send_event(parent, LV_EVENT_CHILD_DELETED, nullptr);
    }
}

// Deletes the children but keeps the object with its styles and callbacks. The object gets its
// child events once per deleted child.
void lv_obj_clean(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    while (obj->child_cnt)
        lv_obj_delete(obj->children[0]);
}

// Deletes before returning, just like lv_obj_delete, so the pointer must not be used after this
// call.
void lv_obj_delete_async(lv_obj_t* obj) {
    lv_obj_delete(obj);
}

static bool tree_contains(const lv_obj_t* root, const lv_obj_t* obj) {
    if (root == obj)
        return true;
    for (uint32_t i = 0; i < root->child_cnt; i++)
        if (tree_contains(root->children[i], obj))
            return true;
    return false;
}

// Searches the screens of all displays and compares addresses without reading through obj, so it
// can be asked about a pointer whose object was deleted. If a new object has taken the same
// address, the answer is true. The cost grows with the number of objects.
bool lv_obj_is_valid(const lv_obj_t* obj) {
    if (!obj)
        return false;
    for (lv_display_t* d = lv_global.disp_head; d; d = d->next)
        for (uint32_t i = 0; i < d->screen_cnt; i++)
            if (tree_contains(d->screens[i], obj))
                return true;
    return false;
}

/* ---- tree ------------------------------------------------------------------------------- */

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) {
    return obj ? obj->parent : nullptr;
}

// Negative indexes count from the end. With 3 children, -1 becomes 2, the last one, while -4
// becomes -1 and returns null.
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx) {
    if (!obj)
        return nullptr;
    int32_t cnt = (int32_t)obj->child_cnt;
    if (idx < 0)
        idx = cnt + idx;
    if (idx < 0 || idx >= cnt)
        return nullptr;
    return obj->children[idx];
}

uint32_t lv_obj_get_child_count(const lv_obj_t* obj) {
    return obj ? obj->child_cnt : 0;
}

// Position among the siblings. A screen has none and reports 0, while -1 means the parent does not
// list the object.
int32_t lv_obj_get_index(const lv_obj_t* obj) {
    if (!obj->parent)
        return 0;
    for (uint32_t i = 0; i < obj->parent->child_cnt; i++)
        if (obj->parent->children[i] == obj)
            return (int32_t)i;
    return -1;
}

lv_obj_t* lv_obj_get_root(const lv_obj_t* obj) {
    while (obj->parent)
        obj = obj->parent;
    return (lv_obj_t*)obj;
}

lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) {
    return lv_obj_get_root(obj);
}

// The display is stored on screens only, so the lookup climbs to the root. It is null for a screen
// created when there was no default display.
lv_display_t* lv_obj_get_display(const lv_obj_t* obj) {
    return lv_obj_get_root(obj)->display;
}

// Changes drawing and layout order within the same parent. Out-of-range indexes are clamped, and
// screens are ignored.
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index) {
    lv_obj_t* parent = obj->parent;
    if (!parent)
        return;
    if (index < 0)
        index = (int32_t)parent->child_cnt + index;
    if (index < 0)
        index = 0;
    // The index is clamped against the count before removal. With 4 children, -1 becomes 3; after
    // removal 3 remain, so inserting at 3 appends.
    if (index >= (int32_t)parent->child_cnt)
        index = (int32_t)parent->child_cnt - 1;
    lv_obj_invalidate(obj);
    children_remove(parent, obj);
    children_insert(parent, obj, (uint32_t)index);
    lv_obj_mark_layout_as_dirty(parent);
    lv_obj_invalidate(obj);
}

// Moves the object to the end of the new parent's list. It does nothing for a screen, a null
// parent or the current parent. The new parent must not lie inside the object's own subtree, or
// the tree would become a loop.
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent) {
    if (!obj->parent || !parent || obj->parent == parent)
        return;
    lv_obj_invalidate(obj);
    lv_obj_t* old = obj->parent;
    children_remove(old, obj);
    if (!children_insert(parent, obj, parent->child_cnt)) {
        // Going back to the old parent needs no memory because the removal left a free slot. The
        // object ends up last there, not at its former index.
        children_insert(old, obj, old->child_cnt);
        return;
    }
    obj->parent = parent;
    lv_obj_mark_layout_as_dirty(old);
    lv_obj_mark_layout_as_dirty(parent);
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_send_event(old, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
}

void lv_obj_move_foreground(lv_obj_t* obj) {
    lv_obj_move_to_index(obj, -1);
}

void lv_obj_move_background(lv_obj_t* obj) {
    lv_obj_move_to_index(obj, 0);
}

/* ---- flags and states ------------------------------------------------------------------- */

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    bool was_hidden = obj->flags & LV_OBJ_FLAG_HIDDEN;
    if ((f & LV_OBJ_FLAG_HIDDEN) && !was_hidden)
        lv_obj_invalidate(obj);
    obj->flags |= f;
    // These flags decide whether the parent's layout counts this object, so both parent and object
    // need a new layout.
    if (f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) {
        if (obj->parent)
            lv_obj_mark_layout_as_dirty(obj->parent);
        lv_obj_mark_layout_as_dirty(obj);
    }
    if (f & LV_OBJ_FLAG_SCROLLABLE)
        lv_obj_invalidate(obj);
}

void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    bool was_hidden = obj->flags & LV_OBJ_FLAG_HIDDEN;
    obj->flags &= ~(uint32_t)f;
    if (f & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) {
        if (obj->parent)
            lv_obj_mark_layout_as_dirty(obj->parent);
        lv_obj_mark_layout_as_dirty(obj);
    }
    // Showing is the mirror of hiding: the invalidation comes after the flag is cleared, when the
    // object is visible again.
    if ((f & LV_OBJ_FLAG_HIDDEN) && was_hidden)
        lv_obj_invalidate(obj);
    if (f & LV_OBJ_FLAG_SCROLLABLE)
        lv_obj_invalidate(obj);
}

void lv_obj_update_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v) {
    if (v)
        lv_obj_add_flag(obj, f);
    else
        lv_obj_remove_flag(obj, f);
}

// True only if all bits of f are set, so f equal to 0 gives true. lv_obj_has_flag_any needs just
// one bit, and lv_obj_has_state works like the latter.
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f) {
    return (obj->flags & f) == (uint32_t)f;
}

bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f) {
    return (obj->flags & f) != 0;
}

// All state changes made by the functions here pass through this one. Equal values return early,
// which avoids a full style refresh when a state is set twice.
static void obj_set_state_value(lv_obj_t* obj, lv_state_t new_state) {
    if (obj->state == new_state)
        return;
    obj->state = new_state;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
}

void lv_obj_add_state(lv_obj_t* obj, lv_state_t state) {
    obj_set_state_value(obj, obj->state | state);
}

void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state) {
    obj_set_state_value(obj, obj->state & ~state);
}

void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v) {
    if (v)
        lv_obj_add_state(obj, state);
    else
        lv_obj_remove_state(obj, state);
}

lv_state_t lv_obj_get_state(const lv_obj_t* obj) {
    return obj->state;
}

bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state) {
    return (obj->state & state) != 0;
}

void lv_obj_set_user_data(lv_obj_t* obj, void* user_data) {
    obj->user_data = user_data;
}

void* lv_obj_get_user_data(lv_obj_t* obj) {
    return obj->user_data;
}

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj) {
    return obj->class_p;
}

// Exact class match. lv_obj_has_class also accepts base classes.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    return obj && obj->class_p == class_p;
}

bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    if (!obj)
        return false;
    for (const lv_obj_class_t* c = obj->class_p; c; c = c->base_class)
        if (c == class_p)
            return true;
    return false;
}

lv_group_t* lv_obj_get_group(const lv_obj_t* obj) {
    return obj->group;
}

// The nearest class that does not say inherit decides; if the chain ends without one, the answer
// is false. lv_obj_is_group_def resolves its value in the same way.
bool lv_obj_is_editable(lv_obj_t* obj) {
    const lv_obj_class_t* c = obj->class_p;
    while (c && c->editable == LV_OBJ_CLASS_EDITABLE_INHERIT)
        c = c->base_class;
    return c && c->editable == LV_OBJ_CLASS_EDITABLE_TRUE;
}

bool lv_obj_is_group_def(lv_obj_t* obj) {
    const lv_obj_class_t* c = obj->class_p;
    while (c && c->group_def == LV_OBJ_CLASS_GROUP_DEF_INHERIT)
        c = c->base_class;
    return c && c->group_def == LV_OBJ_CLASS_GROUP_DEF_TRUE;
}

// Checks the object and all its ancestors, because a hidden parent hides its whole subtree.
bool lv_obj_is_hidden_tree(const lv_obj_t* obj) {
    for (; obj; obj = obj->parent)
        if (obj->flags & LV_OBJ_FLAG_HIDDEN)
            return true;
    return false;
}

/* ---- events ----------------------------------------------------------------------------- */

lv_event_dsc_t* lv_event_list_add(
    lv_event_list_t* list, lv_event_cb_t cb, lv_event_code_t filter, void* user_data
) {
    lv_event_dsc_t* d = (lv_event_dsc_t*)malloc(sizeof(lv_event_dsc_t));
    if (!d)
        return nullptr;
    lv_event_dsc_t** n =
        (lv_event_dsc_t**)realloc(list->dsc, (list->cnt + 1) * sizeof(lv_event_dsc_t*));
    if (!n) {
        free(d);
        return nullptr;
    }
    d->cb = cb;
    d->user_data = user_data;
    d->filter = filter;
    list->dsc = n;
    list->dsc[list->cnt++] = d;
    return d;
}

// A null cb matches any callback. Without user data matching only the first match is removed; with
// it, all matches are. i stays put after a removal because the next entry has moved into its slot.
uint32_t lv_event_list_remove(
    lv_event_list_t* list, lv_event_cb_t cb, void* user_data, bool match_user_data
) {
    uint32_t removed = 0;
    uint32_t i = 0;
    while (i < list->cnt) {
        lv_event_dsc_t* d = list->dsc[i];
        if ((cb == nullptr || d->cb == cb) && (!match_user_data || d->user_data == user_data)) {
            free(d);
            memmove(
                &list->dsc[i], &list->dsc[i + 1], (list->cnt - i - 1) * sizeof(lv_event_dsc_t*)
            );
            list->cnt--;
            removed++;
            if (!match_user_data)
                break;
        } else {
            i++;
        }
    }
    return removed;
}

void lv_event_list_clear(lv_event_list_t* list) {
    for (uint32_t i = 0; i < list->cnt; i++)
        free(list->dsc[i]);
    free(list->dsc);
    list->dsc = nullptr;
    list->cnt = 0;
}

// Calls the matching callbacks in order. The count is read afresh on each pass, so a callback
// added during delivery can run for the same event.
lv_result_t lv_event_list_send(lv_event_list_t* list, lv_event_t* e) {
    for (uint32_t i = 0; i < list->cnt; i++) {
        lv_event_dsc_t* d = list->dsc[i];
        uint32_t filter = d->filter & ~LV_EVENT_PREPROCESS;
        if (filter != LV_EVENT_ALL && filter != (uint32_t)e->code)
            continue;
        e->user_data = d->user_data;
        uint32_t cnt = list->cnt;
        d->cb(e);
        // This must be the first test after the callback: if the target was deleted, list was
        // freed with it and may not be read.
        if (e->deleted)
            return LV_RESULT_INVALID;
        if (e->stop_processing)
            return LV_RESULT_OK;
        // If the entry at index 0 removes itself, its successor moves to 0. i wraps below zero and
        // the loop increment brings it back to 0, so the successor is not skipped. d may be freed
        // by now and is only compared, not read.
        if (list->cnt < cnt && i < list->cnt && list->dsc[i] != d)
            i--; /* the callback removed itself */
    }
    return LV_RESULT_OK;
}

lv_event_dsc_t* lv_obj_add_event_cb(
    lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data
) {
    return lv_event_list_add(&obj->event_list, event_cb, filter, user_data);
}

bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb) {
    return lv_event_list_remove(&obj->event_list, event_cb, nullptr, false) != 0;
}

uint32_t
lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb, void* user_data) {
    return lv_event_list_remove(&obj->event_list, event_cb, user_data, true);
}

// Runs the next class handler. A null class_p starts at the object's own class; a handler passes
// its own class to reach its base. Only one handler is called here, so base behaviour runs only if
// the derived handler asks for it.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e) {
    lv_obj_t* obj = (lv_obj_t*)e->current_target;
    const lv_obj_class_t* base = class_p ? class_p->base_class : obj->class_p;
    while (base && base->event_cb == nullptr)
        base = base->base_class;
    if (!base)
        return LV_RESULT_OK;
    base->event_cb(base, e);
    return e->deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

static lv_result_t
send_event_core(lv_obj_t* obj, lv_obj_t* original, lv_event_code_t event_code, void* param) {
    lv_event_t e;
    memset(&e, 0, sizeof(e));
    e.current_target = obj;
    e.original_target = original;
    e.code = event_code;
    e.param = param;
    // Pushes the event on the list that obj_delete_core walks. It lives on this stack frame, so it
    // must be popped before any return.
    e.prev = lv_global.event_head;
    lv_global.event_head = &e;
    lv_result_t res = lv_obj_event_base(nullptr, &e);
    if (res == LV_RESULT_OK && !e.stop_processing && !e.deleted)
        res = lv_event_list_send(&obj->event_list, &e);
    lv_global.event_head = e.prev;
    if (e.deleted)
        return LV_RESULT_INVALID;
    /* objects with the bubble flag pass the event on to their parent */
    if (res == LV_RESULT_OK && !e.stop_bubbling && (obj->flags & LV_OBJ_FLAG_EVENT_BUBBLE) &&
        obj->parent)
        res = send_event_core(obj->parent, original, event_code, param);
    return res;
}

// Returns invalid if obj is null or a target was deleted during delivery; callers should then not
// touch the object again.
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param) {
    if (!obj)
        return LV_RESULT_INVALID;
    return send_event_core(obj, obj, event_code, param);
}

lv_event_code_t lv_event_get_code(lv_event_t* e) {
    return (lv_event_code_t)(e->code & ~LV_EVENT_PREPROCESS);
}

void* lv_event_get_target(lv_event_t* e) {
    return e->original_target;
}

void* lv_event_get_current_target(lv_event_t* e) {
    return e->current_target;
}

lv_obj_t* lv_event_get_target_obj(lv_event_t* e) {
    return (lv_obj_t*)e->original_target;
}

lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e) {
    return (lv_obj_t*)e->current_target;
}

void* lv_event_get_param(lv_event_t* e) {
    return e->param;
}

void* lv_event_get_user_data(lv_event_t* e) {
    return e->user_data;
}

void lv_event_stop_bubbling(lv_event_t* e) {
    e->stop_bubbling = 1;
}

void lv_event_stop_processing(lv_event_t* e) {
    e->stop_processing = 1;
}

// The parameter's type depends on the event code, so this and the next two getters return null for
// any other code instead of casting the wrong data.
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e) {
    if (e->code == LV_EVENT_SCROLL_BEGIN)
        return (lv_anim_t*)e->param;
    return nullptr;
}

const lv_area_t* lv_event_get_old_size(lv_event_t* e) {
    if (e->code == LV_EVENT_SIZE_CHANGED)
        return (const lv_area_t*)e->param;
    return nullptr;
}

lv_point_t* lv_event_get_self_size_info(lv_event_t* e) {
    if (e->code == LV_EVENT_GET_SELF_SIZE)
        return (lv_point_t*)e->param;
    return nullptr;
}

/* ---- groups ----------------------------------------------------------------------------- */

lv_group_t* lv_group_create(void) {
    lv_group_t* g = (lv_group_t*)calloc(1, sizeof(lv_group_t));
    if (g)
        g->wrap = 1;
    return g;
}

// Members outlive the group, so their back pointers are cleared; otherwise deleting one later
// would reach into freed memory. The default is dropped for the same reason.
void lv_group_delete(lv_group_t* group) {
    if (!group)
        return;
    if (group->obj_focus)
        lv_obj_send_event(group->obj_focus, LV_EVENT_DEFOCUSED, nullptr);
    for (uint32_t i = 0; i < group->count; i++)
        group->objs[i]->group = nullptr;
    if (lv_global.group_default == group)
        lv_global.group_default = nullptr;
    free(group->objs);
    free(group);
}

void lv_group_set_default(lv_group_t* group) {
    lv_global.group_default = group;
}

lv_group_t* lv_group_get_default(void) {
    return lv_global.group_default;
}

// Moves focus and sends DEFOCUSED to the old object before FOCUSED to the new one. Focusing the
// current object again sends nothing.
static void group_focus(lv_group_t* g, lv_obj_t* obj) {
    if (g->obj_focus == obj)
        return;
    lv_obj_t* old = g->obj_focus;
    if (old) {
        // Cleared before the event goes out, so a handler that asks for the focused object gets
        // null rather than the one losing focus.
        g->obj_focus = nullptr;
        lv_obj_remove_state(old, LV_STATE_FOCUSED | LV_STATE_FOCUS_KEY | LV_STATE_EDITED);
        lv_obj_send_event(old, LV_EVENT_DEFOCUSED, nullptr);
    }
    g->obj_focus = obj;
    if (obj) {
        lv_obj_add_state(obj, LV_STATE_FOCUSED);
        lv_obj_send_event(obj, LV_EVENT_FOCUSED, nullptr);
    }
}

// An object belongs to at most one group, so it leaves its old group first. The first member of an
// empty group gets focus at once.
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj) {
    if (!group || !obj)
        return;
    if (obj->group == group)
        return;
    if (obj->group)
        lv_group_remove_obj(obj);
    if (group->count == group->capacity) {
        uint32_t cap = group->capacity ? group->capacity * 2 : 8;
        lv_obj_t** n = (lv_obj_t**)realloc(group->objs, cap * sizeof(lv_obj_t*));
        if (!n)
            return;
        group->objs = n;
        group->capacity = cap;
    }
    group->objs[group->count++] = obj;
    obj->group = group;
    if (group->count == 1)
        group_focus(group, obj);
}

void lv_group_remove_obj(lv_obj_t* obj) {
    lv_group_t* g = obj->group;
    if (!g)
        return;
    uint32_t idx = 0;
    while (idx < g->count && g->objs[idx] != obj)
        idx++;
    if (idx == g->count)
        return;
    bool was_focused = g->obj_focus == obj;
    memmove(&g->objs[idx], &g->objs[idx + 1], (g->count - idx - 1) * sizeof(lv_obj_t*));
    g->count--;
    obj->group = nullptr;
    if (was_focused) {
        g->obj_focus = nullptr;
        lv_obj_remove_state(obj, LV_STATE_FOCUSED | LV_STATE_FOCUS_KEY | LV_STATE_EDITED);
        // During deletion the DELETE event has already been sent, so no further event goes to the
        // dying object.
        if (!obj->is_deleting)
            lv_obj_send_event(obj, LV_EVENT_DEFOCUSED, nullptr);
        // Focus passes to the member that moved into the gap, or to the new last one. Removing
        // index 2 of 3 leaves 2 members and focuses index 1.
        if (g->count)
            group_focus(g, g->objs[idx < g->count ? idx : g->count - 1]);
    }
}

void lv_group_remove_all_objs(lv_group_t* group) {
    // Taking the last member each time means nothing has to be shifted. If the focused one is
    // removed, focus moves on to a remaining member, with its events.
    while (group->count)
        lv_group_remove_obj(group->objs[group->count - 1]);
}

void lv_group_focus_obj(lv_obj_t* obj) {
    if (!obj || !obj->group)
        return;
    group_focus(obj->group, obj);
}

// Moves focus by one in direction dir, passing over hidden and disabled members. It tries at most
// n candidates, so it ends even when none qualifies, and focus then stays where it was.
static void group_step(lv_group_t* g, int dir) {
    if (!g || g->count == 0)
        return;
    int32_t idx = -1;
    for (uint32_t i = 0; i < g->count; i++)
        if (g->objs[i] == g->obj_focus)
            idx = (int32_t)i;
    int32_t n = (int32_t)g->count;
    for (int32_t step = 1; step <= n; step++) {
        // With nothing focused, forward starts at index 0 and backward at n - 1.
        int32_t j = idx < 0 ? (dir > 0 ? step - 1 : n - step) : idx + dir * step;
        if (j < 0 || j >= n) {
            if (!g->wrap)
                return;
            // Adding n before the second remainder handles negatives. With n = 4, j = -1 gives -1,
            // then 3; j = 4 gives 0.
            j = ((j % n) + n) % n;
        }
        lv_obj_t* cand = g->objs[j];
        if (lv_obj_is_hidden_tree(cand) || lv_obj_has_state(cand, LV_STATE_DISABLED))
            continue;
        group_focus(g, cand);
        return;
    }
}

void lv_group_focus_next(lv_group_t* group) {
    group_step(group, 1);
}

void lv_group_focus_prev(lv_group_t* group) {
    group_step(group, -1);
}

void lv_group_set_wrap(lv_group_t* group, bool en) {
    group->wrap = en ? 1 : 0;
}

bool lv_group_get_wrap(lv_group_t* group) {
    return group->wrap;
}

// Editing is stored on the group and mirrored as a state on the focused object. Moving focus
// clears that state from the old object but leaves the group's flag alone.
void lv_group_set_editing(lv_group_t* group, bool edit) {
    group->editing = edit ? 1 : 0;
    if (group->obj_focus)
        lv_obj_set_state(group->obj_focus, LV_STATE_EDITED, edit);
}

bool lv_group_get_editing(const lv_group_t* group) {
    return group->editing;
}

lv_obj_t* lv_group_get_focused(const lv_group_t* group) {
    return group ? group->obj_focus : nullptr;
}

uint32_t lv_group_get_obj_count(lv_group_t* group) {
    return group->count;
}

lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index) {
    return index < group->count ? group->objs[index] : nullptr;
}

/* ---- themes ----------------------------------------------------------------------------- */

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj) {
    lv_display_t* d = obj ? lv_obj_get_display(obj) : lv_global.disp_default;
    if (!d)
        d = lv_global.disp_default;
    return d ? d->theme : nullptr;
}

// Parent themes are applied first, so a derived theme adds its styles on top of theirs.
static void apply_theme_chain(lv_theme_t* th, lv_obj_t* obj) {
    if (th->parent)
        apply_theme_chain(th->parent, obj);
    if (th->apply_cb)
        th->apply_cb(th, obj);
}

void lv_theme_apply(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    if (!th)
        return;
    // The null style with any part and any state removes all styles, including ones the
    // application added. Without a theme the function returns earlier and they stay.
    lv_obj_remove_style(obj, nullptr, LV_PART_ANY | LV_STATE_ANY);
    apply_theme_chain(th, obj);
}

void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent) {
    new_theme->parent = parent;
}

void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb) {
    theme->apply_cb = apply_cb;
}

// The default font stands in only when there is no theme; a theme's own font field is returned as
// it is, even if null. The other two sizes follow the same rule.
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th ? th->font_small : lv_font_get_default();
}

const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th ? th->font_normal : lv_font_get_default();
}

const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th ? th->font_large : lv_font_get_default();
}
