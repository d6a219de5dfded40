/*
 * Checks where LVGL places objects and how far it scrolls them, on a 100 x 50 display and without
 * looking at pixels. For layouts, a table case builds a small tree under the active screen and
 * returns objects, and one parameterised test forces a layout pass and compares their absolute
 * boxes in the same order. The scroll tests move a 20-high column by a direct call, by group focus
 * or by an animation, then read back the offset and a row's position. Coordinates are settled
 * lazily, so a layout must run before they are read.
 */
#include "lv_test_env.h"

#include <functional>

namespace {

struct Box {
    int32_t x, y, w, h;
};

// Takes the position from the absolute screen coordinates, not relative to the parent. Area ends
// are inclusive, so the size comes from the getters instead of x2 - x1, which would be one short.
Box box(lv_obj_t* o) {
    return {o->coords.x1, o->coords.y1, lv_obj_get_width(o), lv_obj_get_height(o)};
}

// Adds no style of its own. The expected boxes count on that: a child without a position starts at
// its parent's corner unless the case sets padding.
lv_obj_t* plain(lv_obj_t* parent, int32_t w, int32_t h) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_set_size(o, w, h);
    return o;
}

struct LayoutCase {
    const char* name;
    /* builds the scene under the screen; returns the objects to check in order */
    std::function<std::vector<lv_obj_t*>(lv_obj_t* scr)> build;
    // Must have as many entries as build returns objects, in the same order.
    std::vector<Box> expected;
};

class LayoutTest : public LvTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, ObjectCoordinates) {
    std::vector<uint8_t> buf;
    make_display(100, 50, LV_COLOR_FORMAT_RGB888, buf);
    const LayoutCase& c = GetParam();
    std::vector<lv_obj_t*> objs = c.build(lv_screen_active());
    // Setters only mark the tree for layout; without this call the coordinates read below would be
    // stale.
    lv_obj_update_layout(lv_screen_active());
    // Stops the test on a mismatch, since the loop indexes both vectors with the same i.
    ASSERT_EQ(objs.size(), c.expected.size());
    for (size_t i = 0; i < objs.size(); i++) {
        Box b = box(objs[i]);
        EXPECT_EQ(b.x, c.expected[i].x) << c.name << " object " << i << " x";
        EXPECT_EQ(b.y, c.expected[i].y) << c.name << " object " << i << " y";
        EXPECT_EQ(b.w, c.expected[i].w) << c.name << " object " << i << " w";
        EXPECT_EQ(b.h, c.expected[i].h) << c.name << " object " << i << " h";
    }
}

const LayoutCase cases[] = {
    {"row_gap_grow",
     [](lv_obj_t* s) {
         lv_obj_t* p = plain(s, 100, 20);
         lv_obj_set_flex_flow(p, LV_FLEX_FLOW_ROW);
         lv_obj_set_style_pad_column(p, 2, 0);
         lv_obj_t* a = plain(p, 10, 5);
         lv_obj_t* b = plain(p, 1, 5);
         // The fixed items take 30 of the 100 and the two gaps take 4, so b grows from 1 to 66. It
         // starts at 10 + 2 = 12, and c at 12 + 66 + 2 = 80.
         lv_obj_set_flex_grow(b, 1);
         lv_obj_t* c = plain(p, 20, 5);
         return std::vector<lv_obj_t*>{a, b, c};
     },
     {{0, 0, 10, 5}, {12, 0, 66, 5}, {80, 0, 20, 5}}},
    {"row_two_grows_share",
     [](lv_obj_t* s) {
         lv_obj_t* p = plain(s, 31, 10);
         lv_obj_set_flex_flow(p, LV_FLEX_FLOW_ROW);
         lv_obj_t* a = plain(p, 1, 5);
         lv_obj_set_flex_grow(a, 1);
         lv_obj_t* b = plain(p, 1, 5);
         // Shares of 1 and 2 in 31 pixels: a gets 31 / 3 = 10 rounded down and b takes the
         // remaining 21, so no pixel is lost to rounding.
         lv_obj_set_flex_grow(b, 2);
         return std::vector<lv_obj_t*>{a, b};
     },
     {{0, 0, 10, 5}, {10, 0, 21, 5}}},
    {"column_gap_cross_centre",
     [](lv_obj_t* s) {
         lv_obj_t* p = plain(s, 40, 50);
         lv_obj_set_flex_flow(p, LV_FLEX_FLOW_COLUMN);
         // Centring applies across the column: (40 - 10) / 2 = 15 for a and (40 - 20) / 2 = 10 for
         // b. Along the column b follows at 5 + 3 = 8.
         lv_obj_set_flex_align(p, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
         lv_obj_set_style_pad_row(p, 3, 0);
         lv_obj_t* a = plain(p, 10, 5);
         lv_obj_t* b = plain(p, 20, 6);
         return std::vector<lv_obj_t*>{a, b};
     },
     {{15, 0, 10, 5}, {10, 8, 20, 6}}},
    {"column_reverse",
     [](lv_obj_t* s) {
         lv_obj_t* p = plain(s, 40, 50);
         // Reversal stacks from the last child, so b is at 0 and a follows at 6 + 1 = 7. The
         // column still begins at the top of the parent.
         lv_obj_set_flex_flow(p, LV_FLEX_FLOW_COLUMN_REVERSE);
         lv_obj_set_style_pad_row(p, 1, 0);
         lv_obj_t* a = plain(p, 10, 5);
         lv_obj_t* b = plain(p, 10, 6);
         return std::vector<lv_obj_t*>{a, b};
     },
     {{0, 7, 10, 5}, {0, 0, 10, 6}}},
    {"row_main_centre_with_padding",
     [](lv_obj_t* s) {
         lv_obj_t* p = plain(s, 100, 20);
         lv_obj_set_style_pad_all(p, 4, 0);
         lv_obj_set_flex_flow(p, LV_FLEX_FLOW_ROW);
         // Padding leaves 92 pixels, so the 30 of items begin at 4 + (92 - 30) / 2 = 35. The row
         // is as tall as b, and end alignment puts a at 4 + 8 - 4 = 8.
         lv_obj_set_flex_align(p, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_START);
         lv_obj_t* a = plain(p, 10, 4);
         lv_obj_t* b = plain(p, 20, 8);
         return std::vector<lv_obj_t*>{a, b};
     },
     {{35, 8, 10, 4}, {45, 4, 20, 8}}},
    {"negative_margin_in_row",
     [](lv_obj_t* s) {
         lv_obj_t* p = plain(s, 100, 20);
         lv_obj_set_flex_flow(p, LV_FLEX_FLOW_ROW);
         lv_obj_t* a = plain(p, 10, 5);
         lv_obj_t* b = plain(p, 10, 5);
         // The negative margin pulls b back over a, to 10 - 3 = 7, and c follows from there at 17.
         // The top margin moves b alone down by 2.
         lv_obj_set_style_margin_left(b, -3, 0);
         lv_obj_set_style_margin_top(b, 2, 0);
         lv_obj_t* c = plain(p, 10, 5);
         return std::vector<lv_obj_t*>{a, b, c};
     },
     {{0, 0, 10, 5}, {7, 2, 10, 5}, {17, 0, 10, 5}}},
    {"percentages_of_content_area",
     [](lv_obj_t* s) {
         lv_obj_t* p = plain(s, 80, 40);
         lv_obj_set_style_pad_all(p, 5, 0);
         // Percentages refer to the area inside the padding, 70 x 30 here: the width is 35 and the
         // height 7.5 cut to 7. The x offset is 10% of 70, giving 5 + 7 = 12.
         lv_obj_t* c = plain(p, LV_PCT(50), LV_PCT(25));
         lv_obj_set_pos(c, LV_PCT(10), 1);
         return std::vector<lv_obj_t*>{p, c};
     },
     {{0, 0, 80, 40}, {12, 6, 35, 7}}},
    {"content_size",
     [](lv_obj_t* s) {
         lv_obj_t* p = plain(s, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
         lv_obj_set_pos(p, 1, 1);
         lv_obj_set_style_pad_all(p, 2, 0);
         lv_obj_t* a = plain(p, 10, 10);
         // The parent wraps the farthest child edges plus padding: a reaches 3 + 10 = 13 across
         // and b reaches 20 down, so the size is 13 + 4 by 20 + 4. Child positions count from
         // inside the padding, hence 1 + 2 + 3 = 6 for a.
         lv_obj_set_pos(a, 3, 4);
         lv_obj_t* b = plain(p, 5, 20);
         return std::vector<lv_obj_t*>{p, a, b};
     },
     {{1, 1, 17, 24}, {6, 7, 10, 10}, {3, 3, 5, 20}}},
    {"content_size_of_flex_column_with_margins",
     [](lv_obj_t* s) {
         lv_obj_t* p = plain(s, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
         lv_obj_set_flex_flow(p, LV_FLEX_FLOW_COLUMN);
         lv_obj_set_style_pad_row(p, 2, 0);
         lv_obj_t* a = plain(p, 10, 4);
         lv_obj_t* b = plain(p, 6, 4);
         // Margins count towards the content size even when negative: the height is 4 + 2 + 4 - 1
         // = 9, and the width is the larger of 10 and 6 + 5 = 11.
         lv_obj_set_style_margin_bottom(b, -1, 0);
         lv_obj_set_style_margin_right(b, 5, 0);
         return std::vector<lv_obj_t*>{p, a, b};
     },
     {{0, 0, 11, 9}, {0, 0, 10, 4}, {0, 6, 6, 4}}},
    {"content_size_of_flex_row_aligned_to_the_end",
     [](lv_obj_t* s) {
         lv_obj_t* p = plain(s, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
         lv_obj_set_pos(p, 0, 10);
         lv_obj_set_flex_flow(p, LV_FLEX_FLOW_ROW);
         // The height must be known before end alignment can work: b makes the row 8 high, then a
         // drops to 10 + 8 - 4 = 14.
         lv_obj_set_flex_align(p, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
         lv_obj_set_style_pad_column(p, 2, 0);
         lv_obj_t* a = plain(p, 10, 4);
         lv_obj_t* b = plain(p, 5, 8);
         return std::vector<lv_obj_t*>{p, a, b};
     },
     {{0, 10, 17, 8}, {0, 14, 10, 4}, {12, 10, 5, 8}}},
    {"alignments",
     [](lv_obj_t* s) {
         lv_obj_t* a = plain(s, 10, 6);
         lv_obj_align(a, LV_ALIGN_CENTER, 0, 0);
         lv_obj_t* b = plain(s, 10, 6);
         lv_obj_align(b, LV_ALIGN_BOTTOM_RIGHT, -1, -2);
         lv_obj_t* c = plain(s, 10, 6);
         lv_obj_set_align(c, LV_ALIGN_RIGHT_MID);
         lv_obj_t* d = plain(s, 11, 7);
         // An odd size shows the rounding: the two halves are cut separately, 100 / 2 - 11 / 2 =
         // 50 - 5 = 45, where (100 - 11) / 2 would give 44.
         lv_obj_align(d, LV_ALIGN_TOP_MID, 0, 3);
         return std::vector<lv_obj_t*>{a, b, c, d};
     },
     {{45, 22, 10, 6}, {89, 42, 10, 6}, {90, 22, 10, 6}, {45, 3, 11, 7}}},
    {"align_to_outside",
     [](lv_obj_t* s) {
         lv_obj_t* base = plain(s, 20, 10);
         lv_obj_set_pos(base, 10, 10);
         lv_obj_t* o = plain(s, 6, 4);
         lv_obj_align_to(o, base, LV_ALIGN_OUT_RIGHT_MID, 1, 0);
         lv_obj_t* l = plain(s, 6, 4);
         // Offsets are added in screen direction, not away from the base: 10 - 6 + 1 = 5, so a
         // positive x moves this object towards the base.
         lv_obj_align_to(l, base, LV_ALIGN_OUT_LEFT_MID, 1, 0);
         lv_obj_t* t = plain(s, 6, 4);
         lv_obj_align_to(t, base, LV_ALIGN_OUT_TOP_LEFT, 0, 0);
         return std::vector<lv_obj_t*>{o, l, t};
     },
     {{31, 13, 6, 4}, {5, 13, 6, 4}, {10, 6, 6, 4}}},
    {"translate_and_hidden_item",
     [](lv_obj_t* s) {
         lv_obj_t* p = plain(s, 100, 20);
         lv_obj_set_flex_flow(p, LV_FLEX_FLOW_ROW);
         lv_obj_t* a = plain(p, 10, 5);
         // A hidden item takes no place in the row, so b starts at 0 and only its translation
         // moves it, to 2 and -1.
         lv_obj_add_flag(a, LV_OBJ_FLAG_HIDDEN);
         lv_obj_t* b = plain(p, 10, 5);
         lv_obj_set_style_translate_x(b, 2, 0);
         lv_obj_set_style_translate_y(b, -1, 0);
         lv_obj_t* c = plain(p, 10, 5);
         // Leaves the flex flow, so the alignment to the parent's corner takes effect: 100 - 10 =
         // 90 and 20 - 5 = 15.
         lv_obj_add_flag(c, LV_OBJ_FLAG_IGNORE_LAYOUT);
         lv_obj_align(c, LV_ALIGN_BOTTOM_RIGHT, 0, 0);
         return std::vector<lv_obj_t*>{b, c};
     },
     {{2, -1, 10, 5}, {90, 15, 10, 5}}},
    {"max_width_clamps",
     [](lv_obj_t* s) {
         lv_obj_t* a = plain(s, LV_PCT(100), 5);
         // The 100% resolves to 100 first and is then cut to 26.
         lv_obj_set_style_max_width(a, 26, 0);
         return std::vector<lv_obj_t*>{a};
     },
     {{0, 0, 26, 5}}},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, LayoutTest, ::testing::ValuesIn(cases), [](const auto& info) {
    return std::string(info.param.name);
});

class ScrollTest : public LvTest {};

TEST_F(ScrollTest, BoundedScrollStopsAtTheContent) {
    std::vector<uint8_t> buf;
    make_display(100, 50, LV_COLOR_FORMAT_RGB888, buf);
    lv_obj_t* list = plain(lv_screen_active(), 50, 20);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    for (int i = 0; i < 5; i++)
        plain(list, 10, 10);
    // The bounds come from the laid-out content, so the rows must have their places before the
    // first scroll.
    lv_obj_update_layout(list);
    // A negative distance moves the content up and so raises the scroll offset. The second call
    // has only 5 of its 25 pixels left before the bound.
    lv_obj_scroll_by_bounded(list, 0, -25, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 25);
    lv_obj_scroll_by_bounded(list, 0, -25, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 30); /* 50 of content in a 20-high list */
    // Overshoots the 30 pixels there are to go back, and must stop at 0.
    lv_obj_scroll_by_bounded(list, 0, 100, LV_ANIM_OFF);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 0);
    EXPECT_EQ(lv_obj_get_child(list, 1)->coords.y1, 10);
}

TEST_F(ScrollTest, FocusScrollsTheRowToTheCentreWhenSnapping) {
    std::vector<uint8_t> buf;
    make_display(100, 50, LV_COLOR_FORMAT_RGB888, buf);
    lv_obj_t* list = plain(lv_screen_active(), 50, 20);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_CENTER);
    /* scroll animations made instant, as the list widgets do */
    lv_obj_add_event_cb(
        list,
        [](lv_event_t* e) {
            lv_anim_t* a = lv_event_get_scroll_anim(e);
            if (a)
                a->duration = 0;
        },
        LV_EVENT_SCROLL_BEGIN,
        nullptr
    );
    lv_group_t* g = lv_group_create();
    lv_group_set_wrap(g, false);
    lv_obj_t* rows[5];
    for (auto& r : rows) {
        r = plain(list, 10, 6);
        lv_group_add_obj(g, r);
    }
    // No layout was forced before this, so focusing has to settle the rows itself. The 30 pixels
    // of content would bound an ordinary scroll at 30 - 20 = 10; centring is expected to go one
    // further.
    lv_group_focus_obj(rows[3]);
    /* row 3 spans 18..23 of the content; centred in 20 px: its middle (21) at 10 */
    EXPECT_EQ(lv_obj_get_scroll_y(list), 11);
    EXPECT_EQ(rows[3]->coords.y1, 7);
    lv_group_delete(g);
}

} // namespace

namespace {

class ScrollAnimTest : public LvTest {};

TEST_F(ScrollAnimTest, AnimatedScrollRunsOnTheTickAndEndsAtTheTarget) {
    std::vector<uint8_t> buf;
    make_display(100, 50, LV_COLOR_FORMAT_RGB888, buf);
    lv_obj_t* list = lv_obj_create(lv_screen_active());
    lv_obj_set_size(list, 50, 20);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    for (int i = 0; i < 5; i++) {
        lv_obj_t* r = lv_obj_create(list);
        lv_obj_set_size(r, 10, 10);
    }
    // Static because a callback passed as a plain function pointer cannot capture, and reset below
    // because a static outlives one run of the test.
    static int ends;
    ends = 0;
    lv_obj_add_event_cb(
        list, [](lv_event_t*) { ends++; }, LV_EVENT_SCROLL_END, nullptr
    );
    lv_obj_update_layout(list);
    lv_timer_handler();
    // Only starts the animation; the offset changes later, when the timers run.
    lv_obj_scroll_by(list, 0, -20, LV_ANIM_ON);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 0); /* nothing yet */
    advance(100, 4);
    // Strictly between start and target, which tells a gradual movement from a jump.
    int32_t mid = lv_obj_get_scroll_y(list);
    EXPECT_GT(mid, 0);
    EXPECT_LT(mid, 20);
    advance(400, 4);
    EXPECT_EQ(lv_obj_get_scroll_y(list), 20);
    EXPECT_EQ(ends, 1);
    // Row 2 begins at 20 in the content, so a scroll of 20 brings it to the top edge.
    EXPECT_EQ(lv_obj_get_child(list, 2)->coords.y1, 0);
}

} // namespace
