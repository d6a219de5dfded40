/* Styles, style lists of objects and the property lookup. */

#include "lv_internal.h"

#include <type_traits>

/* ---- value conversion ------------------------------------------------------------------- */

template <typename T> static lv_style_value_t to_value(T v) {
    // Zeroing first leaves the bytes that the chosen member does not cover defined, whichever
    // branch stores the value.
    lv_style_value_t r;
    memset(&r, 0, sizeof(r));
    // The branch is picked at compile time from the property's declared type, so from_value must
    // be used with the same type to read back the member written here.
    if constexpr (std::is_same_v<T, lv_color_t>)
        r.color = v;
    else if constexpr (std::is_pointer_v<T>)
        r.ptr = (const void*)v;
    else
        r.num = (int32_t)v;
    return r;
}

template <typename T> static T from_value(lv_style_value_t v) {
    if constexpr (std::is_same_v<T, lv_color_t>)
        return v.color;
    else if constexpr (std::is_pointer_v<T>)
        return (T)v.ptr;
    else
        return (T)v.num;
}

/* ---- property metadata ------------------------------------------------------------------ */

static const uint8_t prop_inherit[] = {
    0,
#define PROP_INH_(name, PROP, type, inh, lay) inh,
    LV_STYLE_PROP_LIST(PROP_INH_)
#undef PROP_INH_
};

// Both tables are indexed directly by property id. The leading 0 fills slot 0, so the entries of
// LV_STYLE_PROP_LIST have to stand in the order of the ids, beginning at 1.
static const uint8_t prop_layout[] = {
    0,
#define PROP_LAY_(name, PROP, type, inh, lay) lay,
    LV_STYLE_PROP_LIST(PROP_LAY_)
#undef PROP_LAY_
};

bool lv_style_prop_is_inherited(lv_style_prop_t prop) {
    // The range test comes first and guards the table access; ids from LV_STYLE_LAST_BUILT_IN_PROP
    // upwards count as not inherited.
    return prop < LV_STYLE_LAST_BUILT_IN_PROP && prop_inherit[prop];
}

bool lv_style_prop_affects_layout(lv_style_prop_t prop) {
    // LV_STYLE_PROP_ANY stands for an unknown set of changes, so it has to count as affecting the
    // layout.
    return prop == LV_STYLE_PROP_ANY || (prop < LV_STYLE_LAST_BUILT_IN_PROP && prop_layout[prop]);
}

// Gives the value used when no style supplies the property. The object matters for width and
// height only, and it may be null, which gives 0 for those two.
lv_style_value_t lv_style_prop_get_default(const lv_obj_t* obj, lv_style_prop_t prop) {
    lv_style_value_t v;
    memset(&v, 0, sizeof(v));
    switch (prop) {
    case LV_STYLE_WIDTH:
    case LV_STYLE_HEIGHT: {
        // A size of 0 in a class means "not set here", so the search goes on through the base
        // classes. With 0 in the class itself and 100 in its base the result is 100; if the whole
        // chain holds 0, the result is 0.
        const lv_obj_class_t* c = obj ? obj->class_p : nullptr;
        while (c) {
            int32_t d = prop == LV_STYLE_WIDTH ? c->width_def : c->height_def;
            if (d != 0) {
                v.num = d;
                return v;
            }
            c = c->base_class;
        }
        return v;
    }
    case LV_STYLE_MAX_WIDTH:
    case LV_STYLE_MAX_HEIGHT:
        // The zeroed value would limit the object to size 0, so the absence of a maximum has to be
        // spelled out.
        v.num = LV_COORD_MAX;
        return v;
    case LV_STYLE_BG_COLOR:
        v.color = lv_color_white();
        return v;
    case LV_STYLE_BG_GRAD_STOP:
        v.num = 255;
        return v;
    case LV_STYLE_BORDER_OPA:
    case LV_STYLE_TEXT_OPA:
    case LV_STYLE_IMAGE_OPA:
    case LV_STYLE_OPA:
        // These need an explicit default because the zeroed value would mean fully transparent.
        v.num = LV_OPA_COVER;
        return v;
    case LV_STYLE_BORDER_SIDE:
        v.num = LV_BORDER_SIDE_FULL;
        return v;
    case LV_STYLE_TEXT_FONT:
        v.ptr = lv_font_get_default();
        return v;
    case LV_STYLE_ANIM_DURATION:
        v.num = 0;
        return v;
    default:
        return v; /* 0, black, none */
    }
}

/* ---- styles ----------------------------------------------------------------------------- */

void lv_style_init(lv_style_t* style) {
    // Nothing is freed here, so calling this on a style that already holds entries leaks them;
    // lv_style_reset is the call for that case. A style must be zeroed before its first property
    // is set, because lv_style_set_prop reads the count, capacity and entry pointer.
    memset(style, 0, sizeof(*style));
}

void lv_style_reset(lv_style_t* style) {
    free(style->entries);
    memset(style, 0, sizeof(*style));
}

// Keeps at most one entry per property by overwriting an existing one in place. Objects that use
// the style are not told; lv_obj_report_style_change does that.
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->entries[i].prop == prop) {
            style->entries[i].value = value;
            return;
        }
    }
    if (style->count == style->capacity) {
        // The capacity starts at 4 and doubles, giving 4, 8, 16 and so on.
        uint16_t cap = style->capacity ? (uint16_t)(style->capacity * 2) : 4;
        // The result goes to a separate pointer so that a failed realloc leaves the old entries
        // reachable and the style unchanged. The new property is then dropped without a report to
        // the caller.
        lv_style_entry_t* n =
            (lv_style_entry_t*)realloc(style->entries, cap * sizeof(lv_style_entry_t));
        if (!n)
            return;
        style->entries = n;
        style->capacity = cap;
    }
    style->entries[style->count].prop = prop;
    style->entries[style->count].value = value;
    style->count++;
}

// Passing null for value turns this into a mere test for presence. When the property is missing,
// *value is left untouched.
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value) {
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->entries[i].prop == prop) {
            if (value)
                *value = style->entries[i].value;
            return true;
        }
    }
    return false;
}

bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop) {
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->entries[i].prop == prop) {
            // Closes the gap so that the entries stay contiguous: removing index 1 of 5 moves the
            // last 3 down by one. The ranges overlap, hence memmove. The capacity is kept for
            // later additions.
            memmove(
                &style->entries[i],
                &style->entries[i + 1],
                (style->count - i - 1) * sizeof(lv_style_entry_t)
            );
            style->count--;
            return true;
        }
    }
    return false;
}

bool lv_style_is_empty(const lv_style_t* style) {
    return style->count == 0;
}

// Generates one typed setter per listed property, each converting its argument with to_value and
// storing it through lv_style_set_prop.
#define STYLE_SETTER_DEF_(name, PROP, type, inh, lay)                     \
    void lv_style_set_##name(lv_style_t* style, type value) {             \
        lv_style_set_prop(style, LV_STYLE_##PROP, to_value<type>(value)); \
    }
LV_STYLE_PROP_LIST(STYLE_SETTER_DEF_)
#undef STYLE_SETTER_DEF_

void lv_style_set_pad_all(lv_style_t* style, int32_t value) {
    // There is no combined padding property: each side is an entry of its own and can be
    // overridden alone afterwards. On an empty style the four entries exactly fill the first
    // allocation.
    lv_style_set_pad_left(style, value);
    lv_style_set_pad_right(style, value);
    lv_style_set_pad_top(style, value);
    lv_style_set_pad_bottom(style, value);
}

void lv_style_set_pad_hor(lv_style_t* style, int32_t value) {
    lv_style_set_pad_left(style, value);
    lv_style_set_pad_right(style, value);
}

void lv_style_set_pad_ver(lv_style_t* style, int32_t value) {
    lv_style_set_pad_top(style, value);
    lv_style_set_pad_bottom(style, value);
}

void lv_style_set_pad_gap(lv_style_t* style, int32_t value) {
    // The gap is likewise two separate properties, one between rows and one between columns.
    lv_style_set_pad_row(style, value);
    lv_style_set_pad_column(style, value);
}

void lv_style_set_margin_all(lv_style_t* style, int32_t value) {
    lv_style_set_margin_left(style, value);
    lv_style_set_margin_right(style, value);
    lv_style_set_margin_top(style, value);
    lv_style_set_margin_bottom(style, value);
}

void lv_style_set_margin_hor(lv_style_t* style, int32_t value) {
    lv_style_set_margin_left(style, value);
    lv_style_set_margin_right(style, value);
}

void lv_style_set_margin_ver(lv_style_t* style, int32_t value) {
    lv_style_set_margin_top(style, value);
    lv_style_set_margin_bottom(style, value);
}

void lv_style_set_size(lv_style_t* style, int32_t width, int32_t height) {
    lv_style_set_width(style, width);
    lv_style_set_height(style, height);
}

/* ---- style lists of objects --------------------------------------------------------------
 * The list is kept in lookup order: local styles first, then added styles, newest first. */

static bool obj_styles_insert(lv_obj_t* obj, uint32_t pos, lv_obj_style_t entry) {
    // Grows the array by exactly one element; pos may be anything from 0 to style_cnt, the latter
    // appending. If realloc fails, the old list stays valid and unchanged. Pointers to list
    // elements taken before the call must not be used after a successful one, since the array may
    // have moved.
    lv_obj_style_t* n =
        (lv_obj_style_t*)realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_t));
    if (!n)
        return false;
    obj->styles = n;
    memmove(
        &obj->styles[pos + 1], &obj->styles[pos], (obj->style_cnt - pos) * sizeof(lv_obj_style_t)
    );
    obj->styles[pos] = entry;
    obj->style_cnt++;
    return true;
}

// The list stores the pointer, not a copy, so the style has to outlive its use by the object, and
// later edits to it show up in lookups.
void lv_obj_add_style(lv_obj_t* obj, lv_style_t* style, lv_style_selector_t selector) {
    /* the same style with the same selector is moved to the top */
    lv_obj_remove_style(obj, style, selector);
    // Skips the local entries, so the new style lands directly behind them and ahead of all
    // earlier added styles.
    uint32_t pos = 0;
    while (pos < obj->style_cnt && obj->styles[pos].is_local)
        pos++;
    lv_obj_style_t e;
    e.style = style;
    e.selector = selector;
    e.is_local = 0;
    obj_styles_insert(obj, pos, e);
    lv_obj_refresh_style(obj, selector & LV_PART_ANY, LV_STYLE_PROP_ANY);
}

// Removes every matching added style; a null style matches any of them. Local styles are never
// touched here. LV_PART_ANY and LV_STATE_ANY act as wildcards, while a selector of 0 matches only
// entries whose part and state are both 0.
bool lv_obj_remove_style(lv_obj_t* obj, lv_style_t* style, lv_style_selector_t selector) {
    bool removed = false;
    uint32_t i = 0;
    while (i < obj->style_cnt) {
        lv_obj_style_t* e = &obj->styles[i];
        lv_part_t part = selector & 0xFF0000;
        lv_state_t state = selector & 0xFFFF;
        bool part_ok = part == LV_PART_ANY || part == (e->selector & 0xFF0000);
        bool state_ok = state == LV_STATE_ANY || state == (e->selector & 0xFFFF);
        bool match = !e->is_local && (style == nullptr || e->style == style) && part_ok && state_ok;
        if (match) {
            // The index is not advanced after a removal, because the next entry has just slid into
            // position i and still needs checking.
            memmove(e, e + 1, (obj->style_cnt - i - 1) * sizeof(lv_obj_style_t));
            obj->style_cnt--;
            removed = true;
        } else {
            i++;
        }
    }
    if (removed)
        lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    return removed;
}

// Local styles were allocated by lv_obj_set_local_style_prop and belong to the list, so their
// entries and the style itself are freed. Added styles belong to the caller and are only dropped
// from the list.
void lv_obj_remove_style_all(lv_obj_t* obj) {
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (obj->styles[i].is_local) {
            lv_style_reset(obj->styles[i].style);
            free(obj->styles[i].style);
        }
    }
    free(obj->styles);
    obj->styles = nullptr;
    obj->style_cnt = 0;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
}

// Visits the object before its children and refreshes it at most once, even if the style is
// attached under several selectors. A null style matches every object that has at least one list
// entry.
static void report_style_change_tree(lv_obj_t* obj, lv_style_t* style) {
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (style == nullptr || obj->styles[i].style == style) {
            lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
            break;
        }
    }
    for (uint32_t i = 0; i < obj->child_cnt; i++)
        report_style_change_tree(obj->children[i], style);
}

// Call this after editing a shared style, as the style keeps no record of its users; the trees of
// all screens on all displays are searched for them.
void lv_obj_report_style_change(lv_style_t* style) {
    for (lv_display_t* d = lv_global.disp_head; d; d = d->next)
        for (uint32_t i = 0; i < d->screen_cnt; i++)
            report_style_change_tree(d->screens[i], style);
}

void lv_obj_enable_style_refresh(bool en) {
    // Changes made while refreshing is off are not remembered, so switching it on again triggers
    // nothing. After a batch of changes the caller has to request a refresh itself.
    lv_global.style_refresh_enabled = en;
}

void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    (void)part;
    // The style data has already been changed by the time this is reached, so returning early
    // skips only the notification.
    if (!lv_global.style_refresh_enabled)
        return;
    lv_obj_style_changed(obj, prop);
}

void lv_obj_set_local_style_prop(
    lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value, lv_style_selector_t selector
) {
    lv_style_t* style = nullptr;
    // Each selector has a single local style that collects all its properties. The selector must
    // match exactly; no wildcards apply here.
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (obj->styles[i].is_local && obj->styles[i].selector == selector) {
            style = obj->styles[i].style;
            break;
        }
    }
    if (!style) {
        // The zeroed memory is already a valid empty style, equal to what lv_style_init produces.
        style = (lv_style_t*)calloc(1, sizeof(lv_style_t));
        if (!style)
            return;
        lv_obj_style_t e;
        e.style = style;
        e.selector = selector;
        e.is_local = 1;
        // Position 0 keeps local styles in front of the added ones, which the lookup order and
        // lv_obj_add_style rely on. If the insertion fails, nothing else refers to the new style,
        // so it is freed here.
        if (!obj_styles_insert(obj, 0, e)) {
            free(style);
            return;
        }
    }
    lv_style_set_prop(style, prop, value);
    lv_obj_refresh_style(obj, selector & LV_PART_ANY, prop);
}

/* LVGL's rule: among the styles of the part whose state is contained in the object's state,
 * the one with the highest state wins; at equal state the earlier in the list (local, then
 * newest) wins. */
static bool
get_prop_core(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop, lv_style_value_t* v) {
    lv_state_t state = obj->state;
    lv_state_t state_inv = ~state;
    // Starts below every possible state, so that a style for state 0 can still be accepted.
    int32_t weight = -1;
    lv_style_value_t best;
    memset(&best, 0, sizeof(best));
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        const lv_obj_style_t* e = &obj->styles[i];
        lv_part_t p = e->selector & 0xFF0000;
        lv_state_t s = e->selector & 0xFFFF;
        if (p != part)
            continue;
        // Any state bit the object lacks rules the entry out. With object state 0x22, entries for
        // 0x02 and 0x20 qualify and 0x20 wins, while one for 0x42 is skipped.
        if (s & state_inv)
            continue;
        // Using <= rather than < is what lets the earlier entry win when two have the same state.
        if ((int32_t)s <= weight)
            continue;
        lv_style_value_t tmp;
        // The weight rises only when the style really contains the property, so a more specific
        // style that lacks it does not hide a less specific one that has it.
        if (lv_style_get_prop(e->style, prop, &tmp)) {
            // Accepted states are subsets of the object's state, so none can exceed an exact match
            // and the search can stop.
            if (s == state) {
                *v = tmp;
                return true;
            }
            weight = (int32_t)s;
            best = tmp;
        }
    }
    if (weight >= 0) {
        *v = best;
        return true;
    }
    return false;
}

// Resolves a property in three steps: the object's own styles, then the ancestors if the property
// is inherited, and finally the built-in default.
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    lv_style_value_t v;
    bool inherit = lv_style_prop_is_inherited(prop);
    const lv_obj_t* o = obj;
    while (o) {
        if (get_prop_core(o, part, prop, &v))
            return v;
        if (!inherit)
            break;
        /* inherited values come from the parents' main part */
        part = LV_PART_MAIN;
        o = o->parent;
    }
    // Without this, a part with no size of its own would receive the class size of the whole
    // object.
    if (part != LV_PART_MAIN && (prop == LV_STYLE_WIDTH || prop == LV_STYLE_HEIGHT)) {
        lv_style_value_t zero;
        zero.num = 0;
        return zero; /* class default sizes are for the main part only */
    }
    // The default is taken for the object asked about, not for the ancestor at which the search
    // ended.
    return lv_style_prop_get_default(obj, prop);
}

lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part) {
    // Opacities multiply on a scale of 0 to 255 with the fraction dropped: 128 on the object and
    // 128 on its parent give 128 * 128 / 255 = 64. A part other than the main one is also scaled
    // by the object's main opacity.
    uint32_t opa = lv_obj_get_style_prop(obj, part, LV_STYLE_OPA).num;
    if (part != LV_PART_MAIN)
        opa = opa * lv_obj_get_style_prop(obj, LV_PART_MAIN, LV_STYLE_OPA).num / 255;
    // The walk stops once the product falls below LV_OPA_MIN, since the result is then reported as
    // 0 anyway.
    for (const lv_obj_t* p = obj->parent; p && opa >= LV_OPA_MIN; p = p->parent)
        opa = opa * (uint32_t)lv_obj_get_style_prop(p, LV_PART_MAIN, LV_STYLE_OPA).num / 255;
    return (lv_opa_t)(opa < LV_OPA_MIN ? 0 : opa);
}

// Generates a setter and a getter per listed property. The setter writes a local style for the
// selector; the getter runs the full lookup, so it can return an inherited or default value that
// was never set on this object.
#define OBJ_STYLE_DEF_(name, PROP, type, inh, lay)                                          \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector) { \
        lv_obj_set_local_style_prop(obj, LV_STYLE_##PROP, to_value<type>(value), selector); \
    }                                                                                       \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part) {                     \
        return from_value<type>(lv_obj_get_style_prop(obj, part, LV_STYLE_##PROP));         \
    }
LV_STYLE_PROP_LIST(OBJ_STYLE_DEF_)
#undef OBJ_STYLE_DEF_

void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
    // Each side is a separate local property and requests its own refresh, four in total. Around
    // larger batches lv_obj_enable_style_refresh can suppress them.
    lv_obj_set_style_pad_left(obj, value, selector);
    lv_obj_set_style_pad_right(obj, value, selector);
    lv_obj_set_style_pad_top(obj, value, selector);
    lv_obj_set_style_pad_bottom(obj, value, selector);
}

void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
    lv_obj_set_style_pad_left(obj, value, selector);
    lv_obj_set_style_pad_right(obj, value, selector);
}

void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
    lv_obj_set_style_pad_top(obj, value, selector);
    lv_obj_set_style_pad_bottom(obj, value, selector);
}

void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
    lv_obj_set_style_pad_row(obj, value, selector);
    lv_obj_set_style_pad_column(obj, value, selector);
}

void lv_obj_set_style_margin_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
    lv_obj_set_style_margin_left(obj, value, selector);
    lv_obj_set_style_margin_right(obj, value, selector);
    lv_obj_set_style_margin_top(obj, value, selector);
    lv_obj_set_style_margin_bottom(obj, value, selector);
}

void lv_obj_set_style_margin_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
    lv_obj_set_style_margin_left(obj, value, selector);
    lv_obj_set_style_margin_right(obj, value, selector);
}

void lv_obj_set_style_margin_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector) {
    lv_obj_set_style_margin_top(obj, value, selector);
    lv_obj_set_style_margin_bottom(obj, value, selector);
}

void lv_obj_set_style_size(lv_obj_t* obj, int32_t w, int32_t h, lv_style_selector_t selector) {
    // Width and height are stored independently, so either can later be changed without affecting
    // the other.
    lv_obj_set_style_width(obj, w, selector);
    lv_obj_set_style_height(obj, h, selector);
}
