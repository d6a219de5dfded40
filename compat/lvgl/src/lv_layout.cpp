/* Geometry: sizes, positions, alignment, flex layout, content size, scrolling, invalidation. */

#include "lv_internal.h"

/* ---- style shortcuts -------------------------------------------------------------------- */

static inline int32_t sprop(const lv_obj_t* obj, lv_style_prop_t p) {
    // Reads the integer member of the style value for the main part. The geometry code below takes
    // its style input through this helper, so it suits numeric properties and not pointer or
    // colour ones.
    return lv_obj_get_style_prop(obj, LV_PART_MAIN, p).num;
}

// Distance from the outer left edge to the content origin. Padding and border width are added
// together, so padding 8 with a 2 pixel border puts an unshifted child at rel_x 10.
int32_t lv_obj_space_left(const lv_obj_t* obj) {
    return sprop(obj, LV_STYLE_PAD_LEFT) + sprop(obj, LV_STYLE_BORDER_WIDTH);
}

int32_t lv_obj_space_right(const lv_obj_t* obj) {
    return sprop(obj, LV_STYLE_PAD_RIGHT) + sprop(obj, LV_STYLE_BORDER_WIDTH);
}

int32_t lv_obj_space_top(const lv_obj_t* obj) {
    return sprop(obj, LV_STYLE_PAD_TOP) + sprop(obj, LV_STYLE_BORDER_WIDTH);
}

int32_t lv_obj_space_bottom(const lv_obj_t* obj) {
    return sprop(obj, LV_STYLE_PAD_BOTTOM) + sprop(obj, LV_STYLE_BORDER_WIDTH);
}

// Turns a percentage into pixels of ref and passes other values through unchanged. The product is
// formed in 64 bits so a large ref cannot overflow; 50 percent of 320 gives 160, and fractions are
// cut toward zero.
static int32_t resolve_coord(int32_t v, int32_t ref) {
    if (LV_COORD_IS_PCT(v))
        return (int32_t)(((int64_t)LV_COORD_GET_PCT(v) * ref) / 100);
    return v;
}

// Tells whether a flex parent positions this child. Hidden, floating and layout-ignoring children
// take no space, gap or grow share in flex_place; layout_obj hands them to place_child instead.
static bool is_layout_item(const lv_obj_t* child) {
    return !(
        child->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)
    );
}

static bool parent_is_flex(const lv_obj_t* obj) {
    return obj->parent && sprop(obj->parent, LV_STYLE_LAYOUT) == LV_LAYOUT_FLEX;
}

// True when rel_x and rel_y were written by flex_place rather than place_child. content_extent
// needs the difference because x, y and align styles have no effect on flex items.
static bool is_layout_positioned(const lv_obj_t* obj) {
    return parent_is_flex(obj) && is_layout_item(obj);
}

/* ---- self size -------------------------------------------------------------------------- */

void lv_obj_get_self_size(lv_obj_t* obj, int32_t* w, int32_t* h) {
    *w = 0;
    *h = 0;
    // A label measures its text at its wrap width, and missing text counts as an empty string. An
    // image with a source reports the size in its header. Other classes keep 0 by 0, so their
    // content size comes from children and spacing.
    if (lv_obj_has_class(obj, &lv_label_class)) {
        lv_label_t* label = (lv_label_t*)obj;
        const lv_font_t* font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
        int32_t ls = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
        int32_t line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
        int32_t max_w = lv_label_get_wrap_width(obj);
        lv_point_t size;
        lv_text_get_size(
            &size,
            label->text ? label->text : "",
            font,
            ls,
            line_space,
            max_w,
            label->recolor ? LV_TEXT_FLAG_RECOLOR : LV_TEXT_FLAG_NONE
        );
        *w = size.x;
        *h = size.y;
    } else if (lv_obj_has_class(obj, &lv_image_class)) {
        lv_image_t* img = (lv_image_t*)obj;
        if (img->src) {
            *w = img->header.w;
            *h = img->header.h;
        }
    }
}

/* ---- layout pass ------------------------------------------------------------------------ */

static void layout_obj(lv_obj_t* obj, int32_t pcw, int32_t pch);

// Limits a size along one axis; percentages in the limits refer to ref, the parent's content size.
// The minimum is applied after the maximum and so wins a conflict: with v 60, max 40 and min 50
// the result is 50. A negative outcome becomes 0.
static int32_t clamp_size(const lv_obj_t* obj, int32_t v, bool hor, int32_t ref) {
    int32_t mn = resolve_coord(sprop(obj, hor ? LV_STYLE_MIN_WIDTH : LV_STYLE_MIN_HEIGHT), ref);
    int32_t mx = sprop(obj, hor ? LV_STYLE_MAX_WIDTH : LV_STYLE_MAX_HEIGHT);
    // LV_COORD_MAX stands for "no limit" and must bypass percentage resolution to stay that large.
    if (mx != LV_COORD_MAX)
        mx = resolve_coord(mx, ref);
    if (v > mx)
        v = mx;
    if (v < mn)
        v = mn;
    if (v < 0)
        v = 0;
    return v;
}

// Computes the outer size the object needs along one axis to hold its own text or image and its
// children, with padding and border included. It relies on child sizes and rel positions, so
// layout_obj calls it after placing them. The result is never below the object's own content plus
// spacing.
static int32_t content_extent(lv_obj_t* obj, bool hor) {
    int32_t self_w, self_h;
    lv_obj_get_self_size(obj, &self_w, &self_h);
    int32_t s1 = hor ? lv_obj_space_left(obj) : lv_obj_space_top(obj);
    int32_t s2 = hor ? lv_obj_space_right(obj) : lv_obj_space_bottom(obj);
    int32_t self = (hor ? self_w : self_h) + s1 + s2;
    int32_t res = LV_COORD_MIN;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        // Children with LV_OBJ_FLAG_IGNORE_LAYOUT are not skipped here: they leave the flex flow
        // but still enlarge a content-sized parent.
        if (c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING))
            continue;
        int32_t end;
        if (is_layout_positioned(c)) {
            // rel_x and rel_y already contain the start spacing, so just the end spacing s2 is
            // added. The translation is taken out again so that shifting a child visually does not
            // resize its parent. With 10 pixels of spacing per side, a 50 wide child at rel_x 10
            // gives 10 + 50 + 10 = 70.
            end =
                (hor ? c->rel_x + c->w + sprop(c, LV_STYLE_MARGIN_RIGHT) -
                           sprop(c, LV_STYLE_TRANSLATE_X)
                     : c->rel_y + c->h + sprop(c, LV_STYLE_MARGIN_BOTTOM) -
                           sprop(c, LV_STYLE_TRANSLATE_Y));
            end += s2;
            /* Placed against the far edge (flex end or centre alignment), an item can sit
             * before the start: it still needs its own size and margins. */
            const int32_t need =
                (hor ? c->w + sprop(c, LV_STYLE_MARGIN_LEFT) + sprop(c, LV_STYLE_MARGIN_RIGHT)
                     : c->h + sprop(c, LV_STYLE_MARGIN_TOP) + sprop(c, LV_STYLE_MARGIN_BOTTOM)) +
                s1 + s2;
            end = LV_MAX(end, need);
        } else {
            lv_align_t a = (lv_align_t)sprop(c, LV_STYLE_ALIGN);
            // Children anchored to the start edge have a position that does not depend on the
            // parent's size, so their offset can count toward it. For centred or end-aligned
            // children the offset moves with the size being computed; they contribute their own
            // size plus spacing.
            bool start_aligned;
            if (hor)
                start_aligned = a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT ||
                                a == LV_ALIGN_BOTTOM_LEFT || a == LV_ALIGN_LEFT_MID;
            else
                start_aligned = a == LV_ALIGN_DEFAULT || a == LV_ALIGN_TOP_LEFT ||
                                a == LV_ALIGN_TOP_MID || a == LV_ALIGN_TOP_RIGHT;
            int32_t sz = hor ? sprop(c, LV_STYLE_WIDTH) : sprop(c, LV_STYLE_HEIGHT);
            if (LV_COORD_IS_PCT(sz))
                continue; /* would depend on this size */
            if (start_aligned)
                end = (hor ? c->rel_x + c->w - sprop(c, LV_STYLE_TRANSLATE_X)
                           : c->rel_y + c->h - sprop(c, LV_STYLE_TRANSLATE_Y)) +
                      s2;
            else
                end = (hor ? c->w : c->h) + s1 + s2;
        }
        if (end > res)
            res = end;
    }
    return LV_MAX(res, self);
}

// Places the flex items of obj in one row or column; there is no wrapping. cw and ch are the
// content size of obj. The steps are ordered: collect fixed space, share the rest among growing
// items, measure the final sizes, then assign positions. The items must have been through
// layout_obj already.
static void flex_place(lv_obj_t* obj, int32_t cw, int32_t ch) {
    uint32_t flow = (uint32_t)sprop(obj, LV_STYLE_FLEX_FLOW);
    bool row = !(flow & LV_FLEX_COLUMN);
    bool rev = flow & LV_FLEX_REVERSE;
    int32_t gap = row ? sprop(obj, LV_STYLE_PAD_COLUMN) : sprop(obj, LV_STYLE_PAD_ROW);
    lv_flex_align_t main_place = (lv_flex_align_t)sprop(obj, LV_STYLE_FLEX_MAIN_PLACE);
    lv_flex_align_t cross_place = (lv_flex_align_t)sprop(obj, LV_STYLE_FLEX_CROSS_PLACE);
    lv_flex_align_t track_place = (lv_flex_align_t)sprop(obj, LV_STYLE_FLEX_TRACK_PLACE);
    int32_t main_size = row ? cw : ch;
    int32_t cross_size = row ? ch : cw;

    // First pass: fixed collects margins, gaps and the sizes of items that do not grow. A growing
    // item adds its margins but not its current size, since that size is about to be replaced.
    uint32_t n = 0;
    uint32_t grow_sum = 0;
    int32_t fixed = 0;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (!is_layout_item(c))
            continue;
        n++;
        int32_t m1 = row ? sprop(c, LV_STYLE_MARGIN_LEFT) : sprop(c, LV_STYLE_MARGIN_TOP);
        int32_t m2 = row ? sprop(c, LV_STYLE_MARGIN_RIGHT) : sprop(c, LV_STYLE_MARGIN_BOTTOM);
        uint32_t g = (uint32_t)sprop(c, LV_STYLE_FLEX_GROW);
        grow_sum += g;
        fixed += m1 + m2;
        if (g == 0)
            fixed += row ? c->w : c->h;
    }
    // Leaving early also protects the gap count: n is unsigned, and n - 1 would wrap around for an
    // empty container.
    if (n == 0)
        return;
    fixed += gap * (int32_t)(n - 1);

    if (grow_sum) {
        // When the fixed parts already exceed the container, growing items get 0 instead of a
        // negative share.
        int32_t free_space = LV_MAX(main_size - fixed, 0);
        int32_t given = 0;
        uint32_t grow_seen = 0;
        for (uint32_t i = 0; i < obj->child_cnt; i++) {
            lv_obj_t* c = obj->children[i];
            if (!is_layout_item(c))
                continue;
            uint32_t g = (uint32_t)sprop(c, LV_STYLE_FLEX_GROW);
            if (!g)
                continue;
            grow_seen += g;
            // Shares are taken from a running total so that rounding loses no pixel. With 100 free
            // and three items of grow 1, upto is 33, 66 and 100, giving sizes 33, 33 and 34.
            int32_t upto = (int32_t)(((int64_t)free_space * grow_seen) / grow_sum);
            int32_t sz = upto - given;
            given = upto;
            // An unchanged share needs no work, because layout_obj already laid the child out with
            // the stored grow_size. A new share changes the child's content area, so its subtree
            // has to be laid out again.
            if (c->grow_size != sz) {
                c->grow_size = sz;
                layout_obj(c, cw, ch);
            }
        }
    }

    // Second pass: sizes are read back from the items, because min and max limits in layout_obj
    // may have kept a growing item from taking its exact share. track becomes the largest cross
    // size including margins.
    int32_t total = 0;
    int32_t track = 0;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (!is_layout_item(c))
            continue;
        int32_t mm = row ? sprop(c, LV_STYLE_MARGIN_LEFT) + sprop(c, LV_STYLE_MARGIN_RIGHT)
                         : sprop(c, LV_STYLE_MARGIN_TOP) + sprop(c, LV_STYLE_MARGIN_BOTTOM);
        int32_t cm = row ? sprop(c, LV_STYLE_MARGIN_TOP) + sprop(c, LV_STYLE_MARGIN_BOTTOM)
                         : sprop(c, LV_STYLE_MARGIN_LEFT) + sprop(c, LV_STYLE_MARGIN_RIGHT);
        total += (row ? c->w : c->h) + mm;
        int32_t cs = (row ? c->h : c->w) + cm;
        if (cs > track)
            track = cs;
    }
    total += gap * (int32_t)(n - 1);

    // Negative when the items overflow. End and centre placement then start before the content
    // origin, while the three spacing modes check for a positive value and pack from the start.
    int32_t free_main = main_size - total;
    int32_t pos = 0;
    switch (main_place) {
    case LV_FLEX_ALIGN_END:
        pos = free_main;
        break;
    case LV_FLEX_ALIGN_CENTER:
        pos = free_main / 2;
        break;
    case LV_FLEX_ALIGN_SPACE_EVENLY:
        if (free_main > 0) {
            // The free space is split into n + 1 equal parts, one before the first item, one after
            // the last and one in each gap. With 40 free and 3 items, the gaps grow by 10 and the
            // first item starts at 10.
            gap += free_main / (int32_t)(n + 1);
            pos = free_main / (int32_t)(n + 1);
        }
        break;
    case LV_FLEX_ALIGN_SPACE_AROUND:
        if (free_main > 0) {
            // One part per item, half of it on either side. With 40 free and 2 items, the gap
            // grows by 20 and the first item starts at 10.
            gap += free_main / (int32_t)n;
            pos = free_main / (int32_t)n / 2;
        }
        break;
    case LV_FLEX_ALIGN_SPACE_BETWEEN:
        // The n > 1 test prevents a division by zero; a lone item stays at the start.
        if (free_main > 0 && n > 1)
            gap += free_main / (int32_t)(n - 1);
        break;
    default:
        break;
    }

    // Moves the whole track within the container's cross size. The default branch, which also
    // takes LV_FLEX_ALIGN_SPACE_BETWEEN, leaves it at the start.
    int32_t track_pos = 0;
    switch (track_place) {
    case LV_FLEX_ALIGN_END:
        track_pos = cross_size - track;
        break;
    case LV_FLEX_ALIGN_CENTER:
    case LV_FLEX_ALIGN_SPACE_EVENLY:
    case LV_FLEX_ALIGN_SPACE_AROUND:
        track_pos = cross_size / 2 - track / 2;
        break;
    default:
        break;
    }

    int32_t sl = lv_obj_space_left(obj);
    int32_t st = lv_obj_space_top(obj);
    for (uint32_t k = 0; k < obj->child_cnt; k++) {
        // Reverse flow walks the children backwards but still advances pos from the start. The
        // last child comes first, and main_place keeps its meaning.
        lv_obj_t* c = obj->children[rev ? obj->child_cnt - 1 - k : k];
        if (!is_layout_item(c))
            continue;
        int32_t m1 = row ? sprop(c, LV_STYLE_MARGIN_LEFT) : sprop(c, LV_STYLE_MARGIN_TOP);
        int32_t m2 = row ? sprop(c, LV_STYLE_MARGIN_RIGHT) : sprop(c, LV_STYLE_MARGIN_BOTTOM);
        int32_t cm1 = row ? sprop(c, LV_STYLE_MARGIN_TOP) : sprop(c, LV_STYLE_MARGIN_LEFT);
        int32_t cm2 = row ? sprop(c, LV_STYLE_MARGIN_BOTTOM) : sprop(c, LV_STYLE_MARGIN_RIGHT);
        int32_t msz = row ? c->w : c->h;
        int32_t csz = row ? c->h : c->w;
        int32_t mpos = pos + m1;
        int32_t cpos;
        // Cross placement is relative to track, the largest item, and not to the container;
        // track_pos is added afterwards.
        switch (cross_place) {
        case LV_FLEX_ALIGN_END:
            cpos = track - csz - cm2;
            break;
        case LV_FLEX_ALIGN_CENTER:
        case LV_FLEX_ALIGN_SPACE_EVENLY:
        case LV_FLEX_ALIGN_SPACE_AROUND:
        case LV_FLEX_ALIGN_SPACE_BETWEEN:
            // Centres the item with its margins, then steps over the leading margin. For track 40,
            // item 20, cm1 4 and cm2 0 this is 20 - 12 + 4 = 12.
            cpos = track / 2 - (csz + cm1 + cm2) / 2 + cm1;
            break;
        default:
            cpos = cm1;
            break;
        }
        cpos += track_pos;
        // The translation goes into the final position but not into pos, so a shifted item does
        // not push the ones after it.
        int32_t tx = sprop(c, LV_STYLE_TRANSLATE_X);
        int32_t ty = sprop(c, LV_STYLE_TRANSLATE_Y);
        if (row) {
            c->rel_x = sl + mpos + tx;
            c->rel_y = st + cpos + ty;
        } else {
            c->rel_x = sl + cpos + tx;
            c->rel_y = st + mpos + ty;
        }
        pos += msz + m1 + m2 + gap;
    }
}

// Positions a child outside the flex flow. The align style selects an anchor in the parent's
// content area and x and y are offsets from it, with percentages taken from cw and ch. The child's
// w and h must already be known. Top left and default need no adjustment and share the default
// branch.
static void place_child(lv_obj_t* obj, lv_obj_t* c, int32_t cw, int32_t ch) {
    int32_t x = resolve_coord(sprop(c, LV_STYLE_X), cw);
    int32_t y = resolve_coord(sprop(c, LV_STYLE_Y), ch);
    switch ((lv_align_t)sprop(c, LV_STYLE_ALIGN)) {
    case LV_ALIGN_TOP_MID:
        // Both halves are rounded separately: a 50 wide child in 101 gets 50 - 25 = 25.
        // lv_obj_align_to uses the same form, so both agree to the pixel.
        x += cw / 2 - c->w / 2;
        break;
    case LV_ALIGN_TOP_RIGHT:
        x += cw - c->w;
        break;
    case LV_ALIGN_LEFT_MID:
        y += ch / 2 - c->h / 2;
        break;
    case LV_ALIGN_BOTTOM_LEFT:
        y += ch - c->h;
        break;
    case LV_ALIGN_BOTTOM_MID:
        x += cw / 2 - c->w / 2;
        y += ch - c->h;
        break;
    case LV_ALIGN_BOTTOM_RIGHT:
        x += cw - c->w;
        y += ch - c->h;
        break;
    case LV_ALIGN_RIGHT_MID:
        x += cw - c->w;
        y += ch / 2 - c->h / 2;
        break;
    case LV_ALIGN_CENTER:
        x += cw / 2 - c->w / 2;
        y += ch / 2 - c->h / 2;
        break;
    default:
        break;
    }
    // The stored position is relative to the parent's outer corner, hence the added spacing.
    // Scrolling is left out here and applied in absolutize.
    c->rel_x = lv_obj_space_left(obj) + x + sprop(c, LV_STYLE_TRANSLATE_X);
    c->rel_y = lv_obj_space_top(obj) + y + sprop(c, LV_STYLE_TRANSLATE_Y);
}

// Computes the size of obj and, recursively, the sizes and relative positions of its subtree. pcw
// and pch are the parent's content size, the base for percentages. Screen coordinates are not
// touched; absolutize derives them later.
static void layout_obj(lv_obj_t* obj, int32_t pcw, int32_t pch) {
    bool is_root = obj->parent == nullptr;
    bool row_parent = false;
    // A grow_size of 0 or more is a share assigned by flex_place and replaces the styled size
    // along the parent's main axis; -1 means no share.
    bool grow = obj->grow_size >= 0 && parent_is_flex(obj) && is_layout_item(obj);
    if (grow)
        row_parent = !(sprop(obj->parent, LV_STYLE_FLEX_FLOW) & LV_FLEX_COLUMN);
    int32_t sw = sprop(obj, LV_STYLE_WIDTH);
    int32_t sh = sprop(obj, LV_STYLE_HEIGHT);
    // Content sizing is switched off for roots and for the axis governed by a grow share, as those
    // sizes are imposed from outside.
    bool w_content = !is_root && sw == LV_SIZE_CONTENT && !(grow && row_parent);
    bool h_content = !is_root && sh == LV_SIZE_CONTENT && !(grow && !row_parent);
    int32_t w, h;
    if (is_root) {
        // A root with a display fills its resolution whatever its size styles say. Without a
        // display it keeps its present size. Min and max limits are not applied to roots.
        w = obj->display ? obj->display->hor_res : obj->w;
        h = obj->display ? obj->display->ver_res : obj->h;
    } else {
        // A content-sized axis starts from the size of the previous layout as a first guess, which
        // the loop below corrects.
        if (grow && row_parent)
            w = obj->grow_size;
        else if (w_content)
            w = obj->w;
        else
            w = resolve_coord(sw, pcw);
        if (grow && !row_parent)
            h = obj->grow_size;
        else if (h_content)
            h = obj->h;
        else
            h = resolve_coord(sh, pch);
        w = clamp_size(obj, w, true, pcw);
        h = clamp_size(obj, h, false, pch);
    }
    bool flex = sprop(obj, LV_STYLE_LAYOUT) == LV_LAYOUT_FLEX;
    // Content size depends on the children, and children with percentages depend on this size, so
    // the two are repeated until they agree. Four passes bound the work when they never settle;
    // note that a pass lays out the whole subtree again.
    for (int iter = 0; iter < 4; iter++) {
        obj->w = w;
        obj->h = h;
        int32_t cw = w - lv_obj_space_left(obj) - lv_obj_space_right(obj);
        int32_t ch = h - lv_obj_space_top(obj) - lv_obj_space_bottom(obj);
        for (uint32_t i = 0; i < obj->child_cnt; i++) {
            lv_obj_t* c = obj->children[i];
            // Drops a share left over from an earlier layout once the child no longer grows, so
            // that its own size style applies again.
            if (!flex || !is_layout_item(c) || (int32_t)sprop(c, LV_STYLE_FLEX_GROW) == 0)
                c->grow_size = -1;
            layout_obj(c, cw, ch);
        }
        // This needs a separate loop after sizing, because alignment uses the child's final w and
        // h.
        for (uint32_t i = 0; i < obj->child_cnt; i++) {
            lv_obj_t* c = obj->children[i];
            if (!flex || !is_layout_item(c))
                place_child(obj, c, cw, ch);
        }
        if (flex)
            flex_place(obj, cw, ch);
        // With neither axis sized by content the result cannot change, so one pass is enough.
        if (!w_content && !h_content)
            break;
        // The limits are applied before the comparison. Otherwise an object held at its maximum
        // would look changed on each pass.
        int32_t nw = w_content ? clamp_size(obj, content_extent(obj, true), true, pcw) : w;
        int32_t nh = h_content ? clamp_size(obj, content_extent(obj, false), false, pch) : h;
        if (nw == w && nh == h)
            break;
        w = nw;
        h = nh;
    }
    // Stores the latest result even when the loop ends by running out of passes, where w and h are
    // newer than the values set at the top of the last pass.
    obj->w = w;
    obj->h = h;
}

// Objects resized during one absolutize walk. objs[i] and old[i] form a pair: the object and its
// area before the change. layout_root uses the pairs to send events and then frees both arrays.
typedef struct {
    lv_obj_t** objs;
    lv_area_t* old;
    uint32_t cnt;
    uint32_t cap;
} size_change_list_t;

// Turns relative positions into screen coordinates, from parent to child because a child starts
// from its parent's finished coords. Along the way it marks changed areas for redraw and records
// resized objects. It sends no events itself, so handlers never run on a half-updated tree.
static void absolutize(lv_obj_t* obj, lv_display_t* disp, size_change_list_t* changes) {
    lv_area_t old = obj->coords;
    if (obj->parent) {
        lv_obj_t* p = obj->parent;
        // A floating child ignores the parent's scroll offset and stays in place while its
        // siblings move.
        int32_t sx = (obj->flags & LV_OBJ_FLAG_FLOATING) ? 0 : p->scroll_x;
        int32_t sy = (obj->flags & LV_OBJ_FLAG_FLOATING) ? 0 : p->scroll_y;
        obj->coords.x1 = p->coords.x1 + obj->rel_x - sx;
        obj->coords.y1 = p->coords.y1 + obj->rel_y - sy;
    } else {
        obj->coords.x1 = 0;
        obj->coords.y1 = 0;
    }
    // x2 and y2 are inclusive: a width of 10 starting at 5 ends at 14.
    obj->coords.x2 = obj->coords.x1 + obj->w - 1;
    obj->coords.y2 = obj->coords.y1 + obj->h - 1;
    bool moved = memcmp(&old, &obj->coords, sizeof(old)) != 0;
    // An object's first layout is treated as a change even when its coordinates happen to match
    // the initial ones, so that it gets drawn.
    if (moved || !obj->was_laid_out) {
        // Where the object used to be must be redrawn too, or its old image would remain. Before
        // the first layout there is no such place.
        if (obj->was_laid_out) {
            lv_area_t a = old;
            if (!lv_obj_is_hidden_tree(obj) && disp)
                lv_inv_area(disp, &a);
        }
        if (!lv_obj_is_hidden_tree(obj) && disp)
            lv_inv_area(disp, &obj->coords);
        bool size_changed = lv_area_get_width(&old) != obj->w || lv_area_get_height(&old) != obj->h;
        if (size_changed) { /* also the first layout: objects start without a size */
            if (changes->cnt == changes->cap) {
                // Capacity starts at 16 and doubles. Either realloc may succeed alone and release
                // its old block, so a successful pointer is stored at once, while cap rises only
                // when both arrays have grown.
                uint32_t cap = changes->cap ? changes->cap * 2 : 16;
                lv_obj_t** no = (lv_obj_t**)realloc(changes->objs, cap * sizeof(lv_obj_t*));
                lv_area_t* na = (lv_area_t*)realloc(changes->old, cap * sizeof(lv_area_t));
                if (no)
                    changes->objs = no;
                if (na)
                    changes->old = na;
                if (no && na)
                    changes->cap = cap;
            }
            // If memory ran out the list is still full, and this object is left out: its
            // coordinates are updated but no size event is sent for it.
            if (changes->cnt < changes->cap) {
                changes->objs[changes->cnt] = obj;
                changes->old[changes->cnt] = old;
                changes->cnt++;
            }
        }
    }
    obj->was_laid_out = 1;
    for (uint32_t i = 0; i < obj->child_cnt; i++)
        absolutize(obj->children[i], disp, changes);
}

// Looks for a layout mark anywhere below obj, which is why marking an object does not have to mark
// its ancestors.
static bool tree_has_dirty(const lv_obj_t* obj) {
    if (obj->layout_inv)
        return true;
    for (uint32_t i = 0; i < obj->child_cnt; i++)
        if (tree_has_dirty(obj->children[i]))
            return true;
    return false;
}

static void clear_dirty(lv_obj_t* obj) {
    obj->layout_inv = 0;
    for (uint32_t i = 0; i < obj->child_cnt; i++)
        clear_dirty(obj->children[i]);
}

// Brings one tree up to date and does nothing when no mark is set, so callers may ask for a layout
// freely.
static void layout_root(lv_obj_t* root) {
    /* size-changed handlers may change styles again: run until stable, bounded */
    for (int round = 0; round < 8 && tree_has_dirty(root); round++) {
        // Marks are cleared before the work starts. A mark set by an event handler later in the
        // round then survives and triggers the next round.
        clear_dirty(root);
        // A root does not use these two sizes, since it has no parent to resolve percentages
        // against.
        layout_obj(root, root->w, root->h);
        size_change_list_t changes = {nullptr, nullptr, 0, 0};
        absolutize(root, root->display, &changes);
        // Sent after the whole tree has its new coordinates. The event parameter is the old area;
        // it lives in the list and is freed below, so a handler must copy it to keep it.
        for (uint32_t i = 0; i < changes.cnt; i++)
            lv_obj_send_event(changes.objs[i], LV_EVENT_SIZE_CHANGED, &changes.old[i]);
        free(changes.objs);
        free(changes.old);
    }
}

// Covers the display's registered screens, including those not currently shown.
void lv_layout_update_display(lv_display_t* disp) {
    for (uint32_t i = 0; i < disp->screen_cnt; i++)
        layout_root(disp->screens[i]);
}

// A null obj updates the trees of all displays. Otherwise the whole tree containing obj is laid
// out, not just its branch, because sizes can depend on ancestors and siblings.
void lv_obj_update_layout(const lv_obj_t* obj) {
    if (!obj) {
        for (lv_display_t* d = lv_global.disp_head; d; d = d->next)
            lv_layout_update_display(d);
        return;
    }
    layout_root(lv_obj_get_root(obj));
}

// Sets a flag and nothing more; coordinates stay as they are until the next layout pass over this
// tree.
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj) {
    obj->layout_inv = 1;
}

// For use after an object's own content changed, such as text or an image source. The parent is
// marked as well because its content size or flex placement may depend on this object.
void lv_obj_refresh_self_size(lv_obj_t* obj) {
    lv_obj_mark_layout_as_dirty(obj);
    if (obj->parent)
        lv_obj_mark_layout_as_dirty(obj->parent);
}

static void invalidate_tree(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
}

// Reacts to a changed style property. The current area is marked for redraw right away; if the
// later layout moves or resizes the object, absolutize marks the old and new areas. An inherited
// property without influence on layout causes just the redraw.
void lv_obj_style_changed(lv_obj_t* obj, lv_style_prop_t prop) {
    invalidate_tree(obj);
    if (lv_style_prop_affects_layout(prop) || prop == LV_STYLE_PROP_ANY) {
        lv_obj_mark_layout_as_dirty(obj);
        if (obj->parent)
            lv_obj_mark_layout_as_dirty(obj->parent);
        if (lv_style_prop_is_inherited(prop) || prop == LV_STYLE_PROP_ANY) {
            /* inherited text properties change the children's size too */
            for (uint32_t i = 0; i < obj->child_cnt; i++)
                lv_obj_mark_layout_as_dirty(obj->children[i]);
        }
    }
}

/* ---- setters ---------------------------------------------------------------------------- */

void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
    // Like the other geometry setters here, this writes local styles with selector 0, the main
    // part in its default state. The getters read coords, which take on the new values in a layout
    // pass.
    lv_obj_set_x(obj, x);
    lv_obj_set_y(obj, y);
}

void lv_obj_set_x(lv_obj_t* obj, int32_t x) {
    lv_obj_set_style_x(obj, x, 0);
}

void lv_obj_set_y(lv_obj_t* obj, int32_t y) {
    lv_obj_set_style_y(obj, y, 0);
}

void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h) {
    lv_obj_set_width(obj, w);
    lv_obj_set_height(obj, h);
}

void lv_obj_set_width(lv_obj_t* obj, int32_t w) {
    lv_obj_set_style_width(obj, w, 0);
}

void lv_obj_set_height(lv_obj_t* obj, int32_t h) {
    lv_obj_set_style_height(obj, h, 0);
}

// Changes the anchor and leaves x and y alone, so an existing offset is now measured from the new
// anchor.
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) {
    lv_obj_set_style_align(obj, align, 0);
}

// Replaces both the anchor and the offset. Because they are stored as styles, the alignment is
// kept when the parent is resized, unlike the fixed position from lv_obj_align_to.
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    lv_obj_set_style_align(obj, align, 0);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}

void lv_obj_center(lv_obj_t* obj) {
    lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0);
}

// Positions obj relative to another object once. The result is stored as a plain top-left offset,
// so obj does not follow when base later moves or either one changes size.
void lv_obj_align_to(
    lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs, int32_t y_ofs
) {
    // The calculation uses coords, so pending layout changes in this tree must be applied first.
    lv_obj_update_layout(obj);
    if (!base)
        base = obj->parent;
    // A root has no parent to be placed in, so it is left where it is.
    if (!base || !obj->parent)
        return;
    if (align == LV_ALIGN_DEFAULT)
        align = LV_ALIGN_TOP_LEFT;
    lv_obj_t* parent = obj->parent;
    int32_t bw = lv_area_get_width(&base->coords);
    int32_t bh = lv_area_get_height(&base->coords);
    int32_t w = lv_obj_get_width(obj);
    int32_t h = lv_obj_get_height(obj);
    int32_t x = 0, y = 0;
    // Relative to its own parent, obj is aligned within the content area. Any other base counts
    // with its full outer size, padding and border included.
    if (base == parent) {
        bw = lv_obj_get_content_width(parent);
        bh = lv_obj_get_content_height(parent);
    }
    switch (align) {
    case LV_ALIGN_CENTER:
        x = bw / 2 - w / 2;
        y = bh / 2 - h / 2;
        break;
    case LV_ALIGN_TOP_LEFT:
        break;
    case LV_ALIGN_TOP_MID:
        x = bw / 2 - w / 2;
        break;
    case LV_ALIGN_TOP_RIGHT:
        x = bw - w;
        break;
    case LV_ALIGN_BOTTOM_LEFT:
        y = bh - h;
        break;
    case LV_ALIGN_BOTTOM_MID:
        x = bw / 2 - w / 2;
        y = bh - h;
        break;
    case LV_ALIGN_BOTTOM_RIGHT:
        x = bw - w;
        y = bh - h;
        break;
    case LV_ALIGN_LEFT_MID:
        y = bh / 2 - h / 2;
        break;
    case LV_ALIGN_RIGHT_MID:
        x = bw - w;
        y = bh / 2 - h / 2;
        break;
    // The OUT variants put obj beyond the edge of base. For a base of 100 by 40 and an object of
    // 20 by 10, OUT_BOTTOM_MID gives x = 50 - 10 = 40 and y = 40, while OUT_TOP_MID gives y = -10.
    case LV_ALIGN_OUT_TOP_LEFT:
        y = -h;
        break;
    case LV_ALIGN_OUT_TOP_MID:
        x = bw / 2 - w / 2;
        y = -h;
        break;
    case LV_ALIGN_OUT_TOP_RIGHT:
        x = bw - w;
        y = -h;
        break;
    case LV_ALIGN_OUT_BOTTOM_LEFT:
        y = bh;
        break;
    case LV_ALIGN_OUT_BOTTOM_MID:
        x = bw / 2 - w / 2;
        y = bh;
        break;
    case LV_ALIGN_OUT_BOTTOM_RIGHT:
        x = bw - w;
        y = bh;
        break;
    case LV_ALIGN_OUT_LEFT_TOP:
        x = -w;
        break;
    case LV_ALIGN_OUT_LEFT_MID:
        x = -w;
        y = bh / 2 - h / 2;
        break;
    case LV_ALIGN_OUT_LEFT_BOTTOM:
        x = -w;
        y = bh - h;
        break;
    case LV_ALIGN_OUT_RIGHT_TOP:
        x = bw;
        break;
    case LV_ALIGN_OUT_RIGHT_MID:
        x = bw;
        y = bh / 2 - h / 2;
        break;
    case LV_ALIGN_OUT_RIGHT_BOTTOM:
        x = bw;
        y = bh - h;
        break;
    default:
        break;
    }
    x += x_ofs;
    y += y_ofs;
    // x and y are still relative to base here. The terms added are the reverse of what place_child
    // and absolutize apply, so the object ends up on the intended screen position. With base at
    // 120, parent at 100, left spacing 10 and no scroll, x grows by 10.
    if (base != parent) {
        /* base coordinates relative to the parent's content origin */
        x += base->coords.x1 - parent->coords.x1 - lv_obj_space_left(parent) + parent->scroll_x;
        y += base->coords.y1 - parent->coords.y1 - lv_obj_space_top(parent) + parent->scroll_y;
    }
    // Top left is the anchor that adds nothing in place_child; another align style would shift the
    // computed position again.
    lv_obj_set_style_align(obj, LV_ALIGN_TOP_LEFT, 0);
    lv_obj_set_pos(obj, x, y);
}

void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout) {
    lv_obj_set_style_layout(obj, (uint16_t)layout, 0);
}

// Choosing a flow also switches the object to flex layout, so no separate lv_obj_set_layout call
// is needed.
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) {
    lv_obj_set_style_flex_flow(obj, flow, 0);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}

void lv_obj_set_flex_align(
    lv_obj_t* obj,
    lv_flex_align_t main_place,
    lv_flex_align_t cross_place,
    lv_flex_align_t track_cross_place
) {
    // main_place distributes items along the flow, cross_place aligns them within the track, and
    // track_cross_place moves the track inside the container.
    lv_obj_set_style_flex_main_place(obj, main_place, 0);
    lv_obj_set_style_flex_cross_place(obj, cross_place, 0);
    lv_obj_set_style_flex_track_place(obj, track_cross_place, 0);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}

// A grow of 0 returns the item to its own size. The parent is marked because the change
// redistributes space among the siblings.
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow) {
    lv_obj_set_style_flex_grow(obj, grow, 0);
    if (obj->parent)
        lv_obj_mark_layout_as_dirty(obj->parent);
}

/* ---- getters ---------------------------------------------------------------------------- */

void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords) {
    *coords = obj->coords;
}

// The corners stay inclusive. When the spacing is larger than the object, x2 or y2 falls below x1
// or y1, so callers must expect an empty area.
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area) {
    area->x1 = obj->coords.x1 + lv_obj_space_left(obj);
    area->y1 = obj->coords.y1 + lv_obj_space_top(obj);
    area->x2 = obj->coords.x2 - lv_obj_space_right(obj);
    area->y2 = obj->coords.y2 - lv_obj_space_bottom(obj);
}

// Reverses the steps of absolutize: x is measured from the parent's content origin with the scroll
// offset added back, so scrolling the parent does not alter it. A translation is included. Roots
// return their screen coordinate.
int32_t lv_obj_get_x(const lv_obj_t* obj) {
    if (!obj->parent)
        return obj->coords.x1;
    const lv_obj_t* p = obj->parent;
    return obj->coords.x1 - p->coords.x1 + p->scroll_x - lv_obj_space_left(p);
}

int32_t lv_obj_get_y(const lv_obj_t* obj) {
    if (!obj->parent)
        return obj->coords.y1;
    const lv_obj_t* p = obj->parent;
    return obj->coords.y1 - p->coords.y1 + p->scroll_y - lv_obj_space_top(p);
}

// One past the last column, unlike the inclusive coords.x2: x 10 and width 20 give 30, while the
// last pixel is at 29.
int32_t lv_obj_get_x2(const lv_obj_t* obj) {
    return lv_obj_get_x(obj) + lv_obj_get_width(obj);
}

int32_t lv_obj_get_y2(const lv_obj_t* obj) {
    return lv_obj_get_y(obj) + lv_obj_get_height(obj);
}

// The size from the last layout, which can differ from the width style when that is a percentage,
// content-based, limited or not yet applied.
int32_t lv_obj_get_width(const lv_obj_t* obj) {
    return lv_area_get_width(&obj->coords);
}

int32_t lv_obj_get_height(const lv_obj_t* obj) {
    return lv_area_get_height(&obj->coords);
}

int32_t lv_obj_get_content_width(const lv_obj_t* obj) {
    return lv_obj_get_width(obj) - lv_obj_space_left(obj) - lv_obj_space_right(obj);
}

int32_t lv_obj_get_content_height(const lv_obj_t* obj) {
    return lv_obj_get_height(obj) - lv_obj_space_top(obj) - lv_obj_space_bottom(obj);
}

/* ---- invalidation ----------------------------------------------------------------------- */

bool lv_obj_is_visible(const lv_obj_t* obj) {
    // Visible means that neither the object nor an ancestor is hidden and that its root is being
    // shown. Being scrolled out of view or clipped by a parent does not count here.
    if (lv_obj_is_hidden_tree(obj))
        return false;
    lv_display_t* d = lv_obj_get_display(obj);
    return d && lv_display_is_root_shown(d, lv_obj_get_root(obj));
}

// Queues a screen area of obj for redraw after cutting it down to what its ancestors let through.
// Null objects, hidden trees and roots that are not shown are ignored, which avoids needless
// redraws.
void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area) {
    if (!obj)
        return;
    lv_display_t* d = lv_obj_get_display(obj);
    if (!d || lv_obj_is_hidden_tree(obj))
        return;
    if (!lv_display_is_root_shown(d, lv_obj_get_root(obj)))
        return;
    // Works on a copy because the clipping below changes it; callers pass the object's own coords.
    lv_area_t a = *area;
    for (const lv_obj_t* p = obj->parent; p; p = p->parent) {
        // An ancestor with this flag lets children draw outside its bounds, so it must not clip.
        // Ancestors further up still do.
        if (p->flags & LV_OBJ_FLAG_OVERFLOW_VISIBLE)
            continue;
        // Nothing is left inside this ancestor, so there is nothing on screen to redraw.
        if (!lv_area_intersect(&a, &a, &p->coords))
            return;
    }
    lv_inv_area(d, &a);
}

void lv_obj_invalidate(const lv_obj_t* obj) {
    if (!obj)
        return;
    lv_obj_invalidate_area(obj, &obj->coords);
}

/* ---- scrolling -------------------------------------------------------------------------- */

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode) {
    // Redraws the object at once, as the scrollbars may appear or vanish without any layout
    // change.
    obj->scrollbar_mode = mode;
    lv_obj_invalidate(obj);
}

lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj) {
    return (lv_scrollbar_mode_t)obj->scrollbar_mode;
}

// Consulted by scroll_area_into_view. The direct calls such as lv_obj_scroll_by do not check it.
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir) {
    obj->scroll_dir = dir;
}

void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align) {
    obj->scroll_snap_x = align;
}

// Used by scroll_area_into_view to decide which edge of the parent, or its middle, a child is
// lined up with.
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align) {
    obj->scroll_snap_y = align;
}

lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj) {
    return (lv_scroll_snap_t)obj->scroll_snap_y;
}

int32_t lv_obj_get_scroll_x(const lv_obj_t* obj) {
    return obj->scroll_x;
}

int32_t lv_obj_get_scroll_y(const lv_obj_t* obj) {
    return obj->scroll_y;
}

// The amount of content hidden above the view, which equals the offset itself. Together with
// lv_obj_get_scroll_bottom it gives the vertical scroll range.
int32_t lv_obj_get_scroll_top(lv_obj_t* obj) {
    return obj->scroll_y;
}

int32_t lv_obj_get_scroll_left(lv_obj_t* obj) {
    return obj->scroll_x;
}

// Returns how far content still extends below the visible content area; negative means there is
// room to spare. Child coords already reflect the current offset, so this is the remaining
// distance. With the lowest child ending at 350, y2 at 239 and bottom spacing 10, the result is
// 121.
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj) {
    int32_t res = LV_COORD_MIN;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING))
            continue;
        int32_t y2 = c->coords.y2 + sprop(c, LV_STYLE_MARGIN_BOTTOM);
        if (y2 > res)
            res = y2;
    }
    int32_t self_w, self_h;
    lv_obj_get_self_size(obj, &self_w, &self_h);
    // The object's own text or image can overflow too, so the larger of the two distances is
    // returned.
    int32_t self = self_h - lv_obj_get_content_height(obj);
    // No child was counted, and the sentinel must not enter the subtraction below.
    if (res == LV_COORD_MIN)
        return self;
    res = res - obj->coords.y2 + lv_obj_space_bottom(obj);
    return LV_MAX(res, self);
}

// Horizontal counterpart of lv_obj_get_scroll_bottom, with right margins and right spacing.
int32_t lv_obj_get_scroll_right(lv_obj_t* obj) {
    int32_t res = LV_COORD_MIN;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING))
            continue;
        int32_t x2 = c->coords.x2 + sprop(c, LV_STYLE_MARGIN_RIGHT);
        if (x2 > res)
            res = x2;
    }
    int32_t self_w, self_h;
    lv_obj_get_self_size(obj, &self_w, &self_h);
    int32_t self = self_w - lv_obj_get_content_width(obj);
    if (res == LV_COORD_MIN)
        return self;
    res = res - obj->coords.x2 + lv_obj_space_right(obj);
    return LV_MAX(res, self);
}

// Shifts the screen coordinates of the descendants directly, sparing a layout pass. A floating
// child is skipped along with its subtree, matching absolutize. Redraw marks and events are left
// to the caller.
void lv_obj_move_children_by(lv_obj_t* obj, int32_t dx, int32_t dy) {
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        if (c->flags & LV_OBJ_FLAG_FLOATING)
            continue;
        c->coords.x1 += dx;
        c->coords.x2 += dx;
        c->coords.y1 += dy;
        c->coords.y2 += dy;
        lv_obj_move_children_by(c, dx, dy);
    }
}

// The single place in this section that changes the scroll offset. Positive deltas move content
// right and down and so reduce the offset. Offset and child coords change together; a later layout
// would otherwise compute different positions.
static void scroll_by_raw(lv_obj_t* obj, int32_t dx, int32_t dy) {
    if (dx == 0 && dy == 0)
        return;
    lv_obj_invalidate(obj);
    obj->scroll_x -= dx;
    obj->scroll_y -= dy;
    lv_obj_move_children_by(obj, dx, dy);
    // Sent after the move so that handlers read the new offset and coordinates.
    lv_obj_send_event(obj, LV_EVENT_SCROLL, nullptr);
    lv_obj_invalidate(obj);
}

// The animated value is the negated offset, and the step is whatever is missing to reach it. With
// scroll_x 30 and v -50 the delta is -20, which leaves scroll_x at 50.
static void scroll_x_anim(void* var, int32_t v) {
    lv_obj_t* obj = (lv_obj_t*)var;
    scroll_by_raw(obj, v + obj->scroll_x, 0);
}

static void scroll_y_anim(void* var, int32_t v) {
    lv_obj_t* obj = (lv_obj_t*)var;
    scroll_by_raw(obj, 0, v + obj->scroll_y);
}

// Installed as the animation's deleted callback, so the end event is sent when the animation
// finishes and also when it is cancelled.
static void scroll_end_cb(lv_anim_t* a) {
    lv_obj_send_event((lv_obj_t*)a->var, LV_EVENT_SCROLL_END, nullptr);
}

// Scrolls by a delta without checking limits; lv_obj_scroll_by_bounded adds them. When animated,
// each axis with a nonzero delta gets its own animation and its own begin and end events.
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    if (dx == 0 && dy == 0)
        return;
    if (anim_en == LV_ANIM_ON) {
        const lv_anim_exec_xcb_t cbs[2] = {scroll_x_anim, scroll_y_anim};
        const int32_t deltas[2] = {dx, dy};
        for (int k = 0; k < 2; k++) {
            if (deltas[k] == 0)
                continue;
            int32_t cur = k == 0 ? obj->scroll_x : obj->scroll_y;
            lv_anim_t a;
            lv_anim_init(&a);
            lv_anim_set_var(&a, obj);
            lv_anim_set_deleted_cb(&a, scroll_end_cb);
            // The duration follows from distance and a speed of half the DPI value per second,
            // held between 200 and 400 ms.
            lv_anim_set_duration(
                &a, lv_anim_speed_clamped(lv_display_get_dpi(nullptr) >> 1, 200, 400)
            );
            lv_anim_set_values(&a, -cur, -cur + deltas[k]);
            lv_anim_set_exec_cb(&a, cbs[k]);
            lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
            // The handler receives the animation and may adjust it before it starts, for example
            // its duration. A result other than LV_RESULT_OK means the object may be gone, so
            // nothing may touch it afterwards.
            if (lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, &a) != LV_RESULT_OK)
                return;
            // Reached when a handler set the duration to zero. A running animation on this axis is
            // removed first, since its next step would overwrite the jump.
            if (a.duration == 0) {
                /* instant: no animation at all */
                lv_anim_delete(obj, cbs[k]);
                scroll_by_raw(obj, k == 0 ? deltas[k] : 0, k == 1 ? deltas[k] : 0);
                lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
            } else {
                lv_anim_set_early_apply(&a, false);
                lv_anim_start(&a);
            }
        }
    } else {
        // Running scroll animations on both axes are stopped before the jump, as they would
        // otherwise pull the content back to their own path.
        lv_anim_delete(obj, scroll_y_anim);
        lv_anim_delete(obj, scroll_x_anim);
        lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, nullptr);
        scroll_by_raw(obj, dx, dy);
        lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
    }
}

// Scrolls by a delta but stops at the ends of the content. Positions are handled as negated
// offsets, so the valid range runs from -max to 0. With 30 hidden above, 70 below and dy -100, the
// target -130 is limited to -100 and the actual move is -70.
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    if (dx == 0 && dy == 0)
        return;
    // The limits come from child coordinates, which must be current.
    lv_obj_update_layout(obj);
    int32_t x_current = -obj->scroll_x;
    int32_t x_bounded = x_current + dx;
    if (x_bounded > 0)
        x_bounded = 0;
    if (x_bounded < 0) {
        // Hidden content on both sides added up is the full range. It is negative when the content
        // is smaller than the view; the range then shrinks to 0.
        int32_t mx = lv_obj_get_scroll_left(obj) + lv_obj_get_scroll_right(obj);
        if (mx < 0)
            mx = 0;
        if (x_bounded < -mx)
            x_bounded = -mx;
    }
    int32_t y_current = -obj->scroll_y;
    int32_t y_bounded = y_current + dy;
    if (y_bounded > 0)
        y_bounded = 0;
    if (y_bounded < 0) {
        int32_t my = lv_obj_get_scroll_top(obj) + lv_obj_get_scroll_bottom(obj);
        if (my < 0)
            my = 0;
        if (y_bounded < -my)
            y_bounded = -my;
    }
    // At a limit both deltas can become 0, in which case lv_obj_scroll_by returns without sending
    // events.
    lv_obj_scroll_by(obj, x_bounded - x_current, y_bounded - y_current, anim_en);
}

// Converts an absolute offset into a delta. Going from scroll_y 20 to 50 needs -30, because
// content moves up as the offset grows. The target is not limited to the content.
void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim_en) {
    lv_obj_scroll_by(obj, obj->scroll_x - x, obj->scroll_y - y, anim_en);
}

void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim_en) {
    lv_obj_scroll_by(obj, obj->scroll_x - x, 0, anim_en);
}

void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en) {
    lv_obj_scroll_by(obj, 0, obj->scroll_y - y, anim_en);
}

// Scrolls the direct parent just enough to show child and does nothing if the parent is not
// scrollable. Coordinates must be current, so the public callers update the layout first.
static void scroll_area_into_view(lv_obj_t* child, lv_anim_enable_t anim_en) {
    lv_obj_t* parent = child->parent;
    if (!parent || !lv_obj_has_flag(parent, LV_OBJ_FLAG_SCROLLABLE))
        return;
    const lv_area_t* a = &child->coords;
    int32_t y_scroll = 0;
    int32_t stop = sprop(parent, LV_STYLE_PAD_TOP);
    int32_t sbottom = sprop(parent, LV_STYLE_PAD_BOTTOM);
    // Positive values tell how far the child sticks out above and below the padded view. For a
    // view from 0 to 99 and a child from 120 to 139, bottom_diff is 40 and y_scroll becomes -40,
    // which moves the child to 80 to 99.
    int32_t top_diff = parent->coords.y1 + stop - a->y1;
    int32_t bottom_diff = -(parent->coords.y2 - sbottom - a->y2);
    int32_t parent_h = lv_obj_get_height(parent) - stop - sbottom;
    // The child covers the view or exceeds it on both sides, so no move would show more of it.
    if (top_diff >= 0 && bottom_diff >= 0)
        y_scroll = 0;
    else if (top_diff > 0) {
        y_scroll = top_diff;
        // A move that would pass the start of the content is dropped entirely, not shortened.
        if (lv_obj_get_scroll_top(parent) - y_scroll < 0)
            y_scroll = 0;
    } else if (bottom_diff > 0) {
        y_scroll = -bottom_diff;
        if (lv_obj_get_scroll_bottom(parent) + y_scroll < 0)
            y_scroll = 0;
    }
    // Snapping replaces the minimal move computed above: y_scroll cancels out of each sum, leaving
    // the distance that brings the child's edge or middle onto the matching line of the parent.
    switch ((lv_scroll_snap_t)parent->scroll_snap_y) {
    case LV_SCROLL_SNAP_START:
        y_scroll += parent->coords.y1 + stop - (a->y1 + y_scroll);
        break;
    case LV_SCROLL_SNAP_END:
        y_scroll += parent->coords.y2 - sbottom - (a->y2 + y_scroll);
        break;
    case LV_SCROLL_SNAP_CENTER:
        y_scroll += parent->coords.y1 + stop + parent_h / 2 -
                    (lv_area_get_height(a) / 2 + a->y1 + y_scroll);
        break;
    default:
        break;
    }
    int32_t x_scroll = 0;
    int32_t sleft = sprop(parent, LV_STYLE_PAD_LEFT);
    int32_t sright = sprop(parent, LV_STYLE_PAD_RIGHT);
    int32_t left_diff = parent->coords.x1 + sleft - a->x1;
    int32_t right_diff = -(parent->coords.x2 - sright - a->x2);
    if (left_diff >= 0 && right_diff >= 0)
        x_scroll = 0;
    else if (left_diff > 0) {
        x_scroll = left_diff;
        if (lv_obj_get_scroll_left(parent) - x_scroll < 0)
            x_scroll = 0;
    } else if (right_diff > 0) {
        x_scroll = -right_diff;
        if (lv_obj_get_scroll_right(parent) + x_scroll < 0)
            x_scroll = 0;
    }
    // Applied last so that a direction the parent does not allow also discards a snapped move.
    if (!(parent->scroll_dir & LV_DIR_VER))
        y_scroll = 0;
    if (!(parent->scroll_dir & LV_DIR_HOR))
        x_scroll = 0;
    lv_obj_scroll_by(parent, x_scroll, y_scroll, anim_en);
}

void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    scroll_area_into_view(obj, anim_en);
}

// Works outward from obj, showing it in its parent, then the parent in the grandparent, and so on.
// One layout update up front is enough, because scrolling a container moves its children and not
// the container itself.
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    for (lv_obj_t* c = obj; c && c->parent; c = c->parent)
        scroll_area_into_view(c, anim_en);
}
