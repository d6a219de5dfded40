/*
 * Exercises the LVGL object core: class chains, the object tree, events, flags and states, styles,
 * themes, focus groups and display layers. Small classes defined here append to a shared journal
 * from their constructors and destructors, so a test can compare the exact order of calls as one
 * string; the fixture clears it and makes a fresh display before a test. Other callbacks report
 * through static variables, which the tests reset before use because plain function pointers
 * cannot capture. Objects that point at a static style are deleted before that style is reset.
 */
#include "lv_test_env.h"

#include <string>

namespace {

// Grows until cleared. Tests that look at deletion clear it first, to drop the constructor
// entries.
std::string journal;

// The LVGL object must stay the first member: the library hands out lv_obj_t pointers, and the
// callbacks cast them to this type.
struct Base {
    lv_obj_t obj;
    int base_field;
};

// Nests Base at the start for the same reason, so one pointer serves as lv_obj_t, Base and
// Derived.
struct Derived {
    Base base;
    int derived_field;
};

void base_ctor(const lv_obj_class_t*, lv_obj_t* obj) {
    journal += "C(base)";
    ((Base*)obj)->base_field = 7;
}
void base_dtor(const lv_obj_class_t*, lv_obj_t*) {
    journal += "D(base)";
}
// Reads what base_ctor stored, so the order of construction shows in the data too: 7 + 1 = 8 only
// if the base ran first.
void derived_ctor(const lv_obj_class_t*, lv_obj_t* obj) {
    journal += "C(derived)";
    ((Derived*)obj)->derived_field = ((Base*)obj)->base_field + 1;
}
void derived_dtor(const lv_obj_class_t*, lv_obj_t*) {
    journal += "D(derived)";
}

// Gives both default sizes, for itself and for a subclass that leaves one out.
const lv_obj_class_t base_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = base_ctor,
    .destructor_cb = base_dtor,
    .event_cb = nullptr,
    .name = "base",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Base),
    .theme_inheritable = 0,
};

// A height of 0 means that this class gives none, so the search goes on to base_class. The
// instance size must cover all of Derived, because derived_ctor writes beyond the Base part.
const lv_obj_class_t derived_class = {
    .base_class = &base_class,
    .constructor_cb = derived_ctor,
    .destructor_cb = derived_dtor,
    .event_cb = nullptr,
    .name = "derived",
    .width_def = 20,
    .height_def = 0,
    .editable = 0,
    .group_def = 0,
    .instance_size = sizeof(Derived),
    .theme_inheritable = 0,
};

// Creates in the library's two steps, allocation under the parent and then initialisation. The
// order is fixed, and the object is ready for use only after both.
lv_obj_t* make(const lv_obj_class_t* c, lv_obj_t* parent) {
    lv_obj_t* o = lv_obj_class_create_obj(c, parent);
    lv_obj_class_init_obj(o);
    return o;
}

} // namespace

class ObjTest : public LvTest {
  protected:
    // A member, not a local, so the pixel buffer outlives the test body and TearDown.
    std::vector<uint8_t> buf;
    lv_display_t* disp = nullptr;
    // The common set-up must come before make_display, and the journal is emptied because it is a
    // global that keeps the entries of earlier tests.
    void SetUp() override {
        LvTest::SetUp();
        journal.clear();
        disp = make_display(100, 50, LV_COLOR_FORMAT_RGB888, buf);
    }
};

TEST_F(ObjTest, ClassChainConstructsBaseFirstAndDestructsDerivedFirst) {
    lv_obj_t* o = make(&derived_class, lv_screen_active());
    EXPECT_EQ(journal, "C(base)C(derived)");
    EXPECT_EQ(((Derived*)o)->derived_field, 8);
    journal.clear();
    lv_obj_delete(o);
    EXPECT_EQ(journal, "D(derived)D(base)");
}

TEST_F(ObjTest, ExactClassAndMembership) {
    lv_obj_t* o = make(&derived_class, lv_screen_active());
    // The type check wants the object's own class, while lv_obj_has_class also accepts the classes
    // it derives from.
    EXPECT_TRUE(lv_obj_check_type(o, &derived_class));
    EXPECT_FALSE(lv_obj_check_type(o, &base_class));
    EXPECT_TRUE(lv_obj_has_class(o, &base_class));
    EXPECT_TRUE(lv_obj_has_class(o, &lv_obj_class));
    EXPECT_FALSE(lv_obj_has_class(o, &lv_label_class));
    EXPECT_STREQ(lv_obj_get_class(o)->name, "derived");
}

TEST_F(ObjTest, DefaultSizesComeFromTheNearestClassThatGivesThem) {
    lv_obj_t* o = make(&derived_class, lv_screen_active());
    lv_obj_update_layout(o);
    EXPECT_EQ(lv_obj_get_width(o), 20);  /* derived */
    EXPECT_EQ(lv_obj_get_height(o), 50); /* base: 100% of the screen */
}

// The tree is parent with a and b, and a has one child of its own. The classes are mixed so that
// the journal tells the objects apart.
TEST_F(ObjTest, RecursiveDeleteRunsEveryDestructorAndKeepsChildOrder) {
    lv_obj_t* parent = make(&base_class, lv_screen_active());
    lv_obj_t* a = make(&derived_class, parent);
    lv_obj_t* b = make(&base_class, parent);
    make(&derived_class, a);
    EXPECT_EQ(lv_obj_get_child(parent, 0), a);
    EXPECT_EQ(lv_obj_get_child(parent, 1), b);
    // A negative index counts from the end, and an index past the last child gives null.
    EXPECT_EQ(lv_obj_get_child(parent, -1), b);
    EXPECT_EQ(lv_obj_get_child(parent, 2), nullptr);
    // Puts b before a. Deletion then logs b as D(base), the child of a and a itself as
    // D(derived)D(base) twice, and the parent as D(base) last.
    lv_obj_move_to_index(b, 0);
    EXPECT_EQ(lv_obj_get_index(a), 1);
    journal.clear();
    lv_obj_delete(parent);
    /* children before their parent, in child order */
    EXPECT_EQ(journal, "D(base)D(derived)D(base)D(derived)D(base)D(base)");
    EXPECT_EQ(lv_obj_get_child_count(lv_screen_active()), 0u);
}

TEST_F(ObjTest, ChildCreatedEventCarriesTheChild) {
    lv_obj_t* parent = lv_obj_create(lv_screen_active());
    static lv_obj_t* seen;
    seen = nullptr;
    lv_obj_add_event_cb(
        parent,
        [](lv_event_t* e) { seen = (lv_obj_t*)lv_event_get_param(e); },
        LV_EVENT_CHILD_CREATED,
        nullptr
    );
    // The event goes to the parent, with the new object as its parameter.
    lv_obj_t* child = lv_label_create(parent);
    EXPECT_EQ(seen, child);
}

TEST_F(ObjTest, SizeChangedIsSentAfterLayout) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    lv_obj_set_size(o, 10, 10);
    // Settles the first size before the handler is attached, so only the change from 10 to 30 is
    // counted.
    lv_obj_update_layout(o);
    static int calls;
    static int32_t old_w;
    calls = 0;
    lv_obj_add_event_cb(
        o,
        [](lv_event_t* e) {
            calls++;
            // The event carries the previous area; the object itself already has the new size.
            old_w = lv_area_get_width(lv_event_get_old_size(e));
        },
        LV_EVENT_SIZE_CHANGED,
        nullptr
    );
    lv_obj_set_width(o, 30);
    lv_obj_update_layout(o);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(old_w, 10);
    EXPECT_EQ(lv_obj_get_width(o), 30);
}

TEST_F(ObjTest, FlagsStatesAndUserData) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    EXPECT_TRUE(lv_obj_has_flag(o, LV_OBJ_FLAG_SCROLLABLE));
    EXPECT_TRUE(lv_obj_has_flag(o, LV_OBJ_FLAG_SCROLL_ON_FOCUS));
    lv_obj_remove_flag(o, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(o, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT);
    EXPECT_FALSE(lv_obj_has_flag(o, LV_OBJ_FLAG_SCROLLABLE));
    // A query with several bits is true only if all of them are set.
    EXPECT_TRUE(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT));
    lv_obj_add_state(o, LV_STATE_FOCUSED | LV_STATE_EDITED);
    lv_obj_remove_state(o, LV_STATE_FOCUSED);
    // Compares the whole state, so a leftover focus bit would fail.
    EXPECT_EQ(lv_obj_get_state(o), (lv_state_t)LV_STATE_EDITED);
    int x;
    lv_obj_set_user_data(o, &x);
    EXPECT_EQ(lv_obj_get_user_data(o), &x);
}

TEST_F(ObjTest, LocalStyleByStateWinsOverThemeStyleAndFallsBack) {
    // The object keeps a pointer to the style, so the style must outlive it.
    static lv_style_t theme_style;
    lv_style_init(&theme_style);
    lv_style_set_text_color(&theme_style, lv_color_hex(0x111111));
    lv_obj_t* o = lv_label_create(lv_screen_active());
    lv_obj_add_style(o, &theme_style, 0);
    lv_obj_set_style_text_color(o, lv_color_hex(0x222222), LV_STATE_FOCUSED);
    // The local colour is bound to the focused state and does not match yet, so the added style
    // answers. The mask drops the top byte, leaving 0xRRGGBB.
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(o, 0)) & 0xFFFFFF, 0x111111u);
    lv_obj_add_state(o, LV_STATE_FOCUSED);
    // Now both styles match, and the local one wins.
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(o, 0)) & 0xFFFFFF, 0x222222u);
    /* inherited from the parent when the object has none */
    lv_obj_t* parent = lv_obj_create(lv_screen_active());
    lv_obj_set_style_text_color(parent, lv_color_hex(0x333333), 0);
    lv_obj_t* child = lv_label_create(parent);
    EXPECT_EQ(lv_color_to_u32(lv_obj_get_style_text_color(child, 0)) & 0xFFFFFF, 0x333333u);
    /* not inherited: background */
    lv_obj_set_style_bg_opa(parent, LV_OPA_COVER, 0);
    // Text colour passes down to children but background opacity does not, so the child reports
    // the default.
    EXPECT_EQ(lv_obj_get_style_bg_opa(child, 0), LV_OPA_TRANSP);
    lv_obj_delete(o);
    lv_style_reset(&theme_style);
}

TEST_F(ObjTest, ThemeAppliesByExactClassAtCreation) {
    static lv_style_t label_style;
    lv_style_init(&label_style);
    lv_style_set_text_opa(&label_style, 100);
    static lv_theme_t th;
    // The theme is static, so fields from an earlier run are wiped first.
    th = {};
    th.apply_cb = [](lv_theme_t*, lv_obj_t* obj) {
        if (lv_obj_check_type(obj, &lv_label_class))
            lv_obj_add_style(obj, &label_style, 0);
    };
    // Must precede the creations below: the theme is applied while an object is created.
    lv_display_set_theme(disp, &th);
    lv_obj_t* l = lv_label_create(lv_screen_active());
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    EXPECT_EQ(lv_obj_get_style_text_opa(l, 0), 100);
    EXPECT_EQ(lv_obj_get_style_text_opa(o, 0), LV_OPA_COVER);
    // Detached first, so that no later object picks up a style that is about to be reset.
    lv_display_set_theme(disp, nullptr);
    lv_obj_delete(l);
    lv_style_reset(&label_style);
}

TEST_F(ObjTest, GroupFocusWithoutWrapAndFocusEvents) {
    lv_group_t* g = lv_group_create();
    lv_group_set_wrap(g, false);
    lv_obj_t* rows[3];
    for (auto& r : rows) {
        r = lv_obj_create(lv_screen_active());
        lv_group_add_obj(g, r);
    }
    // The first object added to a group takes the focus without being asked.
    EXPECT_EQ(lv_group_get_focused(g), rows[0]);
    EXPECT_TRUE(lv_obj_has_state(rows[0], LV_STATE_FOCUSED));
    // Already at the first row, so without wrap nothing moves. The three steps forward below
    // likewise end on row 2, the third having no effect.
    lv_group_focus_prev(g);
    EXPECT_EQ(lv_group_get_focused(g), rows[0]);
    lv_group_focus_next(g);
    lv_group_focus_next(g);
    lv_group_focus_next(g);
    EXPECT_EQ(lv_group_get_focused(g), rows[2]);
    EXPECT_FALSE(lv_obj_has_state(rows[0], LV_STATE_FOCUSED));
    lv_group_focus_obj(rows[1]);
    EXPECT_EQ(lv_group_get_focused(g), rows[1]);
    lv_group_set_wrap(g, true);
    lv_group_focus_obj(rows[2]);
    lv_group_focus_next(g);
    EXPECT_EQ(lv_group_get_focused(g), rows[0]);
    /* deleting the focused object moves the focus on */
    lv_obj_delete(rows[0]);
    EXPECT_EQ(lv_group_get_obj_count(g), 2u);
    EXPECT_EQ(lv_group_get_focused(g), rows[1]);
    // Deleting the group leaves the rows alive and clears their link to it.
    lv_group_delete(g);
    EXPECT_EQ(lv_obj_get_group(rows[1]), nullptr);
}

TEST_F(ObjTest, DisplayLayersAreSeparateUnstyledRoots) {
    EXPECT_NE(lv_layer_top(), lv_screen_active());
    // A layer is a root like a screen: it has no parent, and objects on it report the layer as
    // their screen.
    EXPECT_EQ(lv_obj_get_parent(lv_layer_sys()), nullptr);
    EXPECT_EQ(lv_obj_get_display(lv_layer_bottom()), disp);
    lv_obj_t* o = lv_obj_create(lv_layer_top());
    EXPECT_EQ(lv_obj_get_screen(o), lv_layer_top());
    EXPECT_EQ(lv_obj_get_display(o), disp);
    EXPECT_TRUE(lv_obj_is_valid(o));
    lv_obj_delete(o);
    // Looks the pointer up among the live objects instead of reading through it, so it may be
    // asked about a deleted one.
    EXPECT_FALSE(lv_obj_is_valid(o));
}

namespace {

/* The shape of the firmware's widgets: a class whose constructor builds an inner label that
 * follows the widget's size, inside a flex container that sizes new children. */
struct LabelWidget {
    lv_obj_t obj;
    // A child of the widget, so it is deleted together with it and needs no code in the
    // destructor.
    lv_obj_t* label;
    int destroyed;
};

int label_widget_freed;

// Makes the label follow the widget separately for each axis. Where the widget fits its content
// the label must do so too: a label at 100% of a parent that is sized by that label would be
// circular. The style values are read, not the current pixels, because only they tell which case
// applies.
void label_widget_size_changed(lv_event_t* e) {
    lv_obj_t* w = lv_event_get_current_target_obj(e);
    LabelWidget* lw = (LabelWidget*)w;
    bool wc = lv_obj_get_style_width(w, LV_PART_MAIN) == LV_SIZE_CONTENT;
    bool hc = lv_obj_get_style_height(w, LV_PART_MAIN) == LV_SIZE_CONTENT;
    lv_obj_set_size(
        lw->label, wc ? LV_SIZE_CONTENT : LV_PCT(100), hc ? LV_SIZE_CONTENT : LV_PCT(100)
    );
}

void label_widget_ctor(const lv_obj_class_t*, lv_obj_t* obj) {
    LabelWidget* lw = (LabelWidget*)obj;
    lw->label = lv_label_create(obj);
    lv_obj_set_style_text_font(lw->label, test_font(), 0);
    // Attached to the widget itself, so the first layout already calls it and sets the label's
    // size.
    lv_obj_add_event_cb(obj, label_widget_size_changed, LV_EVENT_SIZE_CHANGED, nullptr);
}

void label_widget_dtor(const lv_obj_class_t*, lv_obj_t*) {
    label_widget_freed++;
}

// Fits its content on both axes by default; the container in the test replaces the width
// afterwards.
const lv_obj_class_t label_widget_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = label_widget_ctor,
    .destructor_cb = label_widget_dtor,
    .event_cb = nullptr,
    .name = "widget-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = 0,
    .group_def = 0,
    .instance_size = sizeof(LabelWidget),
    .theme_inheritable = 1,
};

// Runs while the child is being created, so it overrides the default width of the class, and a
// width set later by the creator would override this one.
void flex_child_created(lv_event_t* e) {
    lv_obj_t* child = (lv_obj_t*)lv_event_get_param(e);
    lv_obj_set_width(child, LV_PCT(100));
}

} // namespace

TEST_F(ObjTest, WidgetPatternsSettleInOneLayout) {
    lv_obj_t* column = lv_obj_create(lv_screen_active());
    lv_obj_set_size(column, 40, 50);
    lv_obj_set_flex_flow(column, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(column, flex_child_created, LV_EVENT_CHILD_CREATED, nullptr);
    lv_obj_t* w = make(&label_widget_class, column);
    lv_label_set_text(((LabelWidget*)w)->label, "AB CD EF GH IJ");
    lv_obj_set_height(w, LV_SIZE_CONTENT);
    // One call has to settle a chain: the widget becomes 40 wide, its handler resizes the label,
    // the text wraps, and the new text height sets the widget's height.
    lv_obj_update_layout(lv_screen_active());
    /* 100% wide by the container, so the inner label wraps at 40: "AB CD EF GH " / "IJ" */
    EXPECT_EQ(lv_obj_get_width(w), 40);
    EXPECT_EQ(lv_obj_get_width(((LabelWidget*)w)->label), 40);
    // Two lines at a line height of 7.
    EXPECT_EQ(lv_obj_get_height(w), 7 * 2);
    label_widget_freed = 0;
    lv_obj_delete(column);
    // Deleting the container reaches the widget, and its destructor runs exactly once.
    EXPECT_EQ(label_widget_freed, 1);
}

TEST_F(ObjTest, ReparentAndRemoveStyleBySelector) {
    lv_obj_t* a = lv_obj_create(lv_screen_active());
    lv_obj_t* b = lv_obj_create(lv_screen_active());
    lv_obj_t* c = lv_obj_create(a);
    lv_obj_set_parent(c, b);
    EXPECT_EQ(lv_obj_get_parent(c), b);
    EXPECT_EQ(lv_obj_get_child_count(a), 0u);
    static lv_style_t s1;
    lv_style_init(&s1);
    lv_style_set_bg_opa(&s1, LV_OPA_COVER);
    lv_obj_add_style(c, &s1, LV_STATE_FOCUSED);
    lv_obj_add_style(c, &s1, LV_PART_SCROLLBAR);
    // A null style matches any style, so the selector alone decides. The scrollbar entry has no
    // focused state and survives.
    EXPECT_TRUE(lv_obj_remove_style(c, nullptr, LV_PART_ANY | LV_STATE_FOCUSED));
    EXPECT_EQ(c->style_cnt, 1u);
    EXPECT_EQ(lv_obj_get_style_bg_opa(c, LV_PART_SCROLLBAR), LV_OPA_COVER);
    lv_obj_delete(a);
    // Also deletes c, which now belongs to b, and so drops the last pointer to s1 before the
    // reset.
    lv_obj_delete(b);
    lv_style_reset(&s1);
}

TEST_F(ObjTest, AnObjectMayDeleteItselfInItsOwnEvent) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    static int second;
    second = 0;
    lv_obj_add_event_cb(
        o,
        [](lv_event_t* e) { lv_obj_delete(lv_event_get_current_target_obj(e)); },
        LV_EVENT_VALUE_CHANGED,
        nullptr
    );
    // Registered after the deleting callback, so it would run second if the event went on.
    lv_obj_add_event_cb(
        o, [](lv_event_t*) { second++; }, LV_EVENT_VALUE_CHANGED, nullptr
    );
    // The invalid result tells the sender that the object is gone and must not be touched again.
    EXPECT_EQ(lv_obj_send_event(o, LV_EVENT_VALUE_CHANGED, nullptr), LV_RESULT_INVALID);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(lv_obj_get_child_count(lv_screen_active()), 0u);
}

TEST_F(ObjTest, EventsBubbleToParentsWithTheFlag) {
    lv_obj_t* parent = lv_obj_create(lv_screen_active());
    lv_obj_t* child = lv_obj_create(parent);
    static lv_obj_t* target;
    static int count;
    target = nullptr;
    count = 0;
    lv_obj_add_event_cb(
        parent,
        [](lv_event_t* e) {
            count++;
            target = lv_event_get_target_obj(e);
        },
        LV_EVENT_VALUE_CHANGED,
        nullptr
    );
    lv_obj_send_event(child, LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_EQ(count, 0);
    // Bubbling is opted into by the child that receives the event, not by the parent that listens.
    lv_obj_add_flag(child, LV_OBJ_FLAG_EVENT_BUBBLE);
    lv_obj_send_event(child, LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_EQ(count, 1);
    // The target stays the object the event was sent to, even while the parent's callback runs.
    EXPECT_EQ(target, child);
}
