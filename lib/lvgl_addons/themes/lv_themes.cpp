/* Front (72 x 16 RGB) and back (160 x 80 grey) display themes. */

#include "lv_themes.h"

#include "check.h"
#include "lv_fonts.h"

#include <stdlib.h>
#include <string.h>

namespace {

// base comes first, so a pointer to it is also a pointer to the whole struct: the alloc functions
// return &base and the apply callbacks cast it back. From screen to the end there may be only
// lv_style_t members, because theme_alloc walks them as one array. Both themes share this struct;
// a style that one of them does not fill stays empty and changes nothing when added.
typedef struct {
    lv_theme_t base;
    lv_style_t screen;
    lv_style_t normal;
    lv_style_t focused;
    lv_style_t disabled;
    lv_style_t inverted;
    lv_style_t transparent;
    lv_style_t scrollbar;
    lv_style_t menu;
    lv_style_t menu_item;
    lv_style_t menu_icon;
    lv_style_t menu_sublabel;
    lv_style_t menu_arrow;
    lv_style_t submenu;
    lv_style_t submenu_item;
    lv_style_t submenu_cursor;
    lv_style_t var_item;
    lv_style_t var_item_editor;
    lv_style_t timer_card;
    lv_style_t timer_label;
    lv_style_t margin_right;
    lv_style_t title_card;
    lv_style_t title_card_label;
    lv_style_t slider_view;
    lv_style_t slider_view_bar;
    lv_style_t slider_view_image;
    lv_style_t slider_view_text_container;
} my_theme_t;

// Compares the name of the object's own class and never looks at its base classes. A class without
// a name matches nothing.
bool is_class(lv_obj_t* obj, const char* name) {
    const lv_obj_class_t* c = lv_obj_get_class(obj);
    return c->name && strcmp(c->name, name) == 0;
}

// The zeroed memory leaves base.parent null, so no other theme is applied underneath. Objects keep
// pointers to these styles, not copies, so the theme must stay allocated for as long as an object
// styled by it exists.
my_theme_t* theme_alloc(lv_display_t* display, lv_theme_apply_cb_t apply) {
    my_theme_t* t = (my_theme_t*)calloc(1, sizeof(my_theme_t));
    ruvo_check(t);
    t->base.apply_cb = apply;
    t->base.disp = display;
    lv_style_t* styles = &t->screen;
    // Counts the styles from the layout, 26 at present, so a style appended to the struct is
    // initialised without a change here.
    size_t count = (sizeof(my_theme_t) - offsetof(my_theme_t, screen)) / sizeof(lv_style_t);
    for (size_t i = 0; i < count; i++)
        lv_style_init(&styles[i]);
    return t;
}

// Sets the opacity along with the colour, so that a style for a state can bring back text which
// the transparent style hides in the default state. A colour alone would leave it invisible.
void set_text(lv_style_t* s, uint32_t color) {
    lv_style_set_text_opa(s, LV_OPA_COVER);
    lv_style_set_text_color(s, lv_color_hex(color));
}

// A background is fully transparent by default in LVGL, so a colour without the opacity would not
// show.
void set_bg(lv_style_t* s, uint32_t color) {
    lv_style_set_bg_color(s, lv_color_hex(color));
    lv_style_set_bg_opa(s, LV_OPA_COVER);
}

/* ---- back display ----------------------------------------------------------------------- */

void back_apply(lv_theme_t* th, lv_obj_t* obj) {
    // LVGL calls this for each new object on the display. Between two styles for the same state
    // the one added last wins, while a style for a set state beats a default one whatever the
    // order, so reordering lines in a branch can change the result. The first matching branch ends
    // the search. An object that matches none, such as a plain label, gets no style and inherits
    // its text colour and font from its parents.
    my_theme_t* t = (my_theme_t*)th;
    // A screen is usually a plain lv_obj_class object, so this test has to come before the next
    // one, or the screen would get normal instead of its background.
    if (lv_obj_get_parent(obj) == nullptr) {
        lv_obj_add_style(obj, &t->screen, 0);
        lv_obj_add_style(obj, &t->scrollbar, LV_PART_SCROLLBAR);
    } else if (lv_obj_check_type(obj, &lv_obj_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->scrollbar, LV_PART_SCROLLBAR);
    } else if (lv_obj_check_type(obj, &lv_bar_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->focused, LV_PART_INDICATOR);
    } else if (is_class(obj, "widget")) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->scrollbar, LV_PART_SCROLLBAR);
    } else if (is_class(obj, "widget-label")) {
        lv_obj_add_style(obj, &t->focused, 0);
        lv_obj_add_style(obj, &t->scrollbar, LV_PART_SCROLLBAR);
    } else if (is_class(obj, "widget-menu") || is_class(obj, "widget-submenu") || is_class(obj, "widget-var-item-list")) {
        lv_obj_add_style(obj, &t->menu, 0);
        lv_obj_add_style(obj, &t->scrollbar, LV_PART_SCROLLBAR);
    } else if (is_class(obj, "menu-item")) {
        lv_obj_add_style(obj, &t->normal, 0);
        // In the focused state this beats the grey text of normal. menu_item can be added after it
        // without harm, as it sets only padding and radius, which inverted leaves alone.
        lv_obj_add_style(obj, &t->inverted, LV_STATE_FOCUSED);
        lv_obj_add_style(obj, &t->menu_item, 0);
    } else if (is_class(obj, "menu-icon")) {
        lv_obj_add_style(obj, &t->menu_icon, 0);
        // inverted changes the recolour to black but not its opacity. The full opacity still comes
        // from menu_icon in the default state, so a focused icon turns solid black.
        lv_obj_add_style(obj, &t->inverted, LV_STATE_FOCUSED);
    } else if (is_class(obj, "menu-sublabel")) {
        lv_obj_add_style(obj, &t->transparent, 0);
        lv_obj_add_style(obj, &t->inverted, LV_STATE_FOCUSED);
    } else if (is_class(obj, "menu-arrow")) {
        lv_obj_add_style(obj, &t->menu_arrow, 0);
        // Hides the arrow until it has the focused state itself; inverted then restores both text
        // and background opacity. The state of the row is not enough, as this style sits on the
        // arrow.
        lv_obj_add_style(obj, &t->transparent, 0);
        lv_obj_add_style(obj, &t->inverted, LV_STATE_FOCUSED);
    } else if (is_class(obj, "submenu-item")) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->inverted, LV_STATE_FOCUSED);
        lv_obj_add_style(obj, &t->submenu_item, 0);
    } else if (is_class(obj, "submenu-cursor") || is_class(obj, "var-item-cursor")) {
        lv_obj_add_style(obj, &t->submenu_cursor, 0);
    } else if (is_class(obj, "var-item")) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->inverted, LV_STATE_FOCUSED);
        lv_obj_add_style(obj, &t->var_item, 0);
    } else if (is_class(obj, "var-item-editor")) {
        lv_obj_add_style(obj, &t->var_item, 0);
        // Added after var_item so that its column gap of 4 replaces the 3 set there; the row's
        // padding and radius are kept.
        lv_obj_add_style(obj, &t->var_item_editor, 0);
        lv_obj_add_style(obj, &t->inverted, LV_STATE_EDITED);
    } else if (is_class(obj, "var-item-arrow")) {
        lv_obj_add_style(obj, &t->normal, LV_STATE_DISABLED);
        lv_obj_add_style(obj, &t->menu_arrow, 0);
        // normal in the disabled state also brings font_normal, which would beat the small font
        // that menu_arrow sets in the default state. Adding menu_arrow once more for the disabled
        // state, after normal, keeps the small font and leaves only the grey colour of normal to
        // take effect.
        lv_obj_add_style(obj, &t->menu_arrow, LV_STATE_DISABLED);
    } else if (is_class(obj, "widget-timer-card")) {
        lv_obj_add_style(obj, &t->timer_card, 0);
    } else if (is_class(obj, "widget-title-card")) {
        lv_obj_add_style(obj, &t->title_card, 0);
    } else if (is_class(obj, "title-card-label")) {
        lv_obj_add_style(obj, &t->title_card_label, 0);
    } else if (is_class(obj, "widget-slider-view")) {
        lv_obj_add_style(obj, &t->slider_view, 0);
    } else if (is_class(obj, "slider-view-bar")) {
        lv_obj_add_style(obj, &t->slider_view_bar, 0);
    } else if (is_class(obj, "slider-view-text-container")) {
        lv_obj_add_style(obj, &t->slider_view_text_container, 0);
    } else if (is_class(obj, "slider-view-arrow-label")) {
        lv_obj_add_style(obj, &t->disabled, LV_STATE_DISABLED);
    }
}

/* ---- front display ---------------------------------------------------------------------- */

void front_apply(lv_theme_t* th, lv_obj_t* obj) {
    // The same scheme of branches as back_apply, but focus here makes the text white and does not
    // invert the row.
    my_theme_t* t = (my_theme_t*)th;
    if (lv_obj_get_parent(obj) == nullptr) {
        lv_obj_add_style(obj, &t->screen, 0);
        lv_obj_add_style(obj, &t->scrollbar, LV_PART_SCROLLBAR);
    } else if (lv_obj_check_type(obj, &lv_obj_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->scrollbar, LV_PART_SCROLLBAR);
    } else if (lv_obj_check_type(obj, &lv_bar_class)) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->focused, LV_PART_INDICATOR);
    } else if (is_class(obj, "widget")) {
        lv_obj_add_style(obj, &t->normal, 0);
    } else if (is_class(obj, "widget-label")) {
        lv_obj_add_style(obj, &t->focused, 0);
    } else if (is_class(obj, "widget-menu")) {
        // Only the scrolling is set: a child stops in the middle of the list. With no style of its
        // own, the menu passes on the text style of its parents.
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
    } else if (is_class(obj, "menu-item")) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->menu_item, 0);
        lv_obj_add_style(obj, &t->focused, LV_STATE_FOCUSED);
    } else if (is_class(obj, "menu-icon")) {
        // transparent hides the icon in the default state, and this restores the image opacity
        // under focus. It relies on the state, not on the order, since transparent is added later.
        lv_obj_add_style(obj, &t->menu_icon, LV_STATE_FOCUSED);
        lv_obj_add_style(obj, &t->transparent, 0);
        lv_obj_add_style(obj, &t->margin_right, 0);
        lv_obj_add_style(obj, &t->margin_right, LV_STATE_FOCUSED);
    } else if (is_class(obj, "menu-sublabel")) {
        lv_obj_add_style(obj, &t->menu_sublabel, 0);
        lv_obj_add_style(obj, &t->transparent, 0);
        lv_obj_add_style(obj, &t->focused, LV_STATE_FOCUSED);
    } else if (is_class(obj, "menu-arrow")) {
        lv_obj_add_style(obj, &t->menu_arrow, 0);
        lv_obj_add_style(obj, &t->transparent, 0);
        lv_obj_add_style(obj, &t->focused, LV_STATE_FOCUSED);
    } else if (is_class(obj, "widget-submenu")) {
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->submenu, 0);
        lv_obj_add_style(obj, &t->scrollbar, LV_PART_SCROLLBAR);
    } else if (is_class(obj, "submenu-item")) {
        // Unfocused text needs no style here: inside a widget-submenu it inherits the grey and the
        // font that normal gives the list.
        lv_obj_add_style(obj, &t->focused, LV_STATE_FOCUSED);
    } else if (is_class(obj, "submenu-cursor")) {
        lv_obj_add_style(obj, &t->transparent, 0);
        lv_obj_add_style(obj, &t->focused, LV_STATE_FOCUSED);
        lv_obj_add_style(obj, &t->submenu_cursor, 0);
    } else if (is_class(obj, "widget-var-item-list")) {
        lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->scrollbar, LV_PART_SCROLLBAR);
    } else if (is_class(obj, "var-item")) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->focused, LV_STATE_FOCUSED);
    } else if (is_class(obj, "var-item-editor")) {
        lv_obj_add_style(obj, &t->normal, 0);
        lv_obj_add_style(obj, &t->focused, LV_STATE_EDITED);
        lv_obj_add_style(obj, &t->var_item_editor, 0);
    } else if (is_class(obj, "var-item-cursor")) {
        lv_obj_add_style(obj, &t->transparent, 0);
        // EDITED has a higher value than FOCUSED in LVGL, so a cursor with both states takes the
        // grey of normal, and one that is only focused is white. In neither state does the text
        // stay hidden.
        lv_obj_add_style(obj, &t->normal, LV_STATE_EDITED);
        lv_obj_add_style(obj, &t->focused, LV_STATE_FOCUSED);
        lv_obj_add_style(obj, &t->submenu_cursor, 0);
    } else if (is_class(obj, "var-item-arrow")) {
        lv_obj_add_style(obj, &t->normal, LV_STATE_DISABLED);
    } else if (is_class(obj, "widget-timer-label")) {
        lv_obj_add_style(obj, &t->timer_label, 0);
    } else if (is_class(obj, "widget-title-card") || is_class(obj, "widget-anim-title-card")) {
        lv_obj_add_style(obj, &t->title_card, 0);
    } else if (is_class(obj, "widget-slider-view")) {
        lv_obj_add_style(obj, &t->slider_view, 0);
    } else if (is_class(obj, "slider-view-image")) {
        lv_obj_add_style(obj, &t->slider_view_image, 0);
    } else if (is_class(obj, "slider-view-text-container")) {
        lv_obj_add_style(obj, &t->slider_view_text_container, 0);
    } else if (is_class(obj, "slider-view-arrow-label")) {
        lv_obj_add_style(obj, &t->disabled, LV_STATE_DISABLED);
    }
}

} // namespace

lv_theme_t* lv_theme_back_alloc(lv_display_t* display) {
    my_theme_t* t = theme_alloc(display, back_apply);
    t->base.font_small = &lv_font_tiny5_8;
    t->base.font_normal = &lv_font_cubic_12;
    t->base.font_large = &lv_font_cubic_12;

    set_bg(&t->screen, 0x000000);
    set_text(&t->normal, 0xAAAAAA);
    lv_style_set_text_font(&t->normal, t->base.font_normal);
    set_text(&t->focused, 0xFFFFFF);
    set_text(&t->disabled, 0x444444);
    set_bg(&t->inverted, 0xFFFFFF);
    set_text(&t->inverted, 0x000000);
    lv_style_set_image_recolor(&t->inverted, lv_color_hex(0x000000));
    // Unlike its front counterpart this leaves the image opacity alone, so it hides only text and
    // background.
    lv_style_set_bg_opa(&t->transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&t->transparent, LV_OPA_TRANSP);
    set_bg(&t->scrollbar, 0xFFFFFF);
    lv_style_set_width(&t->scrollbar, 3);

    lv_style_set_pad_left(&t->menu, 2);
    lv_style_set_pad_top(&t->menu, 2);
    // Wider than the left side to leave room for the scrollbar, which is 3 pixels wide.
    lv_style_set_pad_right(&t->menu, 8);
    lv_style_set_pad_row(&t->menu, 2);

    lv_style_set_pad_hor(&t->menu_item, 4);
    lv_style_set_pad_top(&t->menu_item, 4);
    lv_style_set_pad_bottom(&t->menu_item, 3);
    lv_style_set_radius(&t->menu_item, 4);

    lv_style_set_margin_right(&t->menu_icon, 6);
    lv_style_set_image_recolor(&t->menu_icon, lv_color_hex(0xAAAAAA));
    lv_style_set_image_recolor_opa(&t->menu_icon, LV_OPA_COVER);

    lv_style_set_pad_top(&t->menu_arrow, 2);
    lv_style_set_pad_left(&t->menu_arrow, 2);
    lv_style_set_text_font(&t->menu_arrow, t->base.font_small);

    // Both kinds of row take the padding and radius of menu_item plus a column gap of 3. The
    // cursor and editor styles below cancel these numbers with negative margins, so the values
    // have to change together.
    lv_style_t* items[] = {&t->submenu_item, &t->var_item};
    for (lv_style_t* s : items) {
        lv_style_set_pad_hor(s, 4);
        lv_style_set_pad_top(s, 4);
        lv_style_set_pad_bottom(s, 3);
        lv_style_set_pad_column(s, 3);
        lv_style_set_radius(s, 4);
    }

    lv_style_set_width(&t->submenu_cursor, 0);
    // Takes back the row's column gap: width 0, margin -3 and gap 3 add up to 0, so the cursor
    // shifts nothing that follows it in the row.
    lv_style_set_margin_right(&t->submenu_cursor, -3);

    lv_style_set_pad_column(&t->var_item_editor, 4);
    // The margins undo the row's padding of 4 at the sides, 4 at the top and 3 at the bottom. The
    // editor thus reaches the edges of its row, and its white background in the edited state can
    // cover the row's full height.
    lv_style_set_margin_hor(&t->var_item_editor, -4);
    lv_style_set_margin_top(&t->var_item_editor, -4);
    lv_style_set_margin_bottom(&t->var_item_editor, -3);

    set_bg(&t->timer_card, 0xFFFFFF);
    lv_style_set_pad_row(&t->timer_card, 8);
    lv_style_set_pad_ver(&t->timer_card, 4);
    // A translation moves the object after the layout is done, so its neighbours keep their
    // places. A margin would push them.
    lv_style_set_translate_y(&t->timer_card, 2);
    lv_style_set_radius(&t->timer_card, 4);

    lv_style_set_pad_column(&t->title_card, 6);
    lv_style_set_text_font(&t->title_card, &lv_font_ark_regular_20);
    lv_style_set_translate_y(&t->title_card_label, 2);

    lv_style_set_margin_right(&t->slider_view, 4);
    lv_style_set_pad_row(&t->slider_view, 6);
    lv_style_set_layout(&t->slider_view, LV_LAYOUT_FLEX);
    // Reverse order puts the first child at the bottom and later ones above it.
    lv_style_set_flex_flow(&t->slider_view, LV_FLEX_FLOW_COLUMN_REVERSE);
    lv_style_set_flex_main_place(&t->slider_view, LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&t->slider_view, LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_hor(&t->slider_view_bar, 4);
    lv_style_set_margin_top(&t->slider_view_bar, -2);
    lv_style_set_radius(&t->slider_view_bar, 4);
    lv_style_set_height(&t->slider_view_bar, 12);
    set_bg(&t->slider_view_bar, 0x444444);

    lv_style_set_pad_column(&t->slider_view_text_container, 3);
    lv_style_set_text_font(&t->slider_view_text_container, t->base.font_normal);
    return &t->base;
}

lv_theme_t* lv_theme_front_alloc(lv_display_t* display) {
    my_theme_t* t = theme_alloc(display, front_apply);
    t->base.font_small = &lv_font_tiny_6;
    t->base.font_normal = &lv_font_tiny5_8;
    t->base.font_large = &lv_font_ark_numerals_regular_10;

    set_bg(&t->screen, 0x000000);
    /* The front Main root is the screen itself: a label placed on it inherits this font. */
    lv_style_set_text_font(&t->screen, t->base.font_normal);
    set_text(&t->normal, 0x666666);
    lv_style_set_text_font(&t->normal, t->base.font_normal);
    set_text(&t->focused, 0xFFFFFF);
    // 127 of 255 is about half opacity. It dims text and images whatever their colour, where the
    // back theme gives disabled text a fixed dark grey.
    lv_style_set_text_opa(&t->disabled, 127);
    lv_style_set_image_opa(&t->disabled, 127);
    lv_style_set_bg_opa(&t->transparent, LV_OPA_TRANSP);
    lv_style_set_text_opa(&t->transparent, LV_OPA_TRANSP);
    lv_style_set_image_opa(&t->transparent, LV_OPA_TRANSP);
    set_bg(&t->scrollbar, 0xFFFFFF);
    // Width 0 keeps the scrollbar from taking any of the 72 pixels, although front_apply still
    // adds the style.
    lv_style_set_width(&t->scrollbar, 0);

    lv_style_set_pad_all(&t->menu_item, 0);
    lv_style_set_image_opa(&t->menu_icon, LV_OPA_COVER);
    // Keeps a long sub-label from using more than 26 of the display's 72 pixels.
    lv_style_set_max_width(&t->menu_sublabel, 26);
    lv_style_set_pad_left(&t->menu_arrow, 1);
    lv_style_set_pad_row(&t->submenu, 1);
    lv_style_set_pad_left(&t->submenu_cursor, 2);
    lv_style_set_pad_right(&t->submenu_cursor, 1);
    lv_style_set_pad_column(&t->var_item_editor, 2);
    lv_style_set_pad_row(&t->timer_label, 1);
    lv_style_set_text_color(&t->timer_label, lv_color_hex(0xFFFFFF));
    lv_style_set_margin_right(&t->margin_right, 2);
    lv_style_set_pad_column(&t->title_card, 2);
    lv_style_set_text_font(&t->title_card, &lv_font_ark_regular_10);
    lv_style_set_pad_all(&t->slider_view, 1);
    lv_style_set_align(&t->slider_view_image, LV_ALIGN_LEFT_MID);
    // The image is aligned to the left edge and the text container to the right one; the shifts of
    // 1 and -1 move each one pixel inwards.
    lv_style_set_translate_x(&t->slider_view_image, 1);
    lv_style_set_translate_y(&t->slider_view_image, -1);
    lv_style_set_pad_column(&t->slider_view_text_container, 3);
    lv_style_set_align(&t->slider_view_text_container, LV_ALIGN_RIGHT_MID);
    lv_style_set_translate_x(&t->slider_view_text_container, -1);
    lv_style_set_text_font(&t->slider_view_text_container, &lv_font_ark_regular_10);
    return &t->base;
}
