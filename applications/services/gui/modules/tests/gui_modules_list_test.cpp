/* Menu, Submenu and VarItemList under the real GUI: keys arrive through the input hub and the
 * GUI's layer dispatch, as the user's presses do. */

#include "modules_test_env.h"

#include "menu_i.h"
#include "submenu_i.h"
#include "var_item_list_i.h"

#include <lv_fonts.h>

// Drives the three list widgets and checks which row has focus, the item values, the callbacks
// made and the pixels drawn. The key tests share a fixture: press publishes one event and lets the
// system settle, the list handles the event or leaves it, and a callback on the main layer notes
// what was left in the same Seen record that the item callbacks write to. Other tests set items
// directly and read the labels, or refresh and look at the result. Lists are built, inspected and
// freed inside locked blocks, except in the death tests, which take the GUI lock themselves.
MODULES_TEST_DISPLAY_STUBS()

using modules_test::locked;
using modules_test::publish;
using modules_test::refresh;
using modules_test::root;

namespace {

// Returns a copy of the label's text, so the result outlives a later change of the item. The item
// must still be alive when this is called.
std::string editor_text(VarItem* item) {
    return lv_label_get_text(item->editor->text);
}

TEST(VarItemEditorText, FollowsTypeValueAndFlags) {
    struct Case {
        const char* name;
        // A std::function and not a plain function pointer, since two of the adders capture the
        // colours or rates array by reference.
        std::function<VarItem*(VarItemList*)> add;
        uint32_t flags;
        int32_t value;
        const char* text;
        bool left_disabled, right_disabled;
    };
    const char* const colours[] = {"Red", "Green", "Blue"};
    const VarItemKeyValue rates[] = {{"Slow", 10}, {"Fast", 90}};
    // Both ranges must be whole multiples of the step: 180 / 5 = 36 steps here, and (100 - 5) / 5
    // = 19 steps for the spinbox below.
    auto timebox = [](VarItemList* l) { return var_item_list_add_timebox(l, "Time", 0, 180, 5, nullptr, nullptr); };
    auto spinbox = [](VarItemList* l) { return var_item_list_add_spinbox(l, "Level", "%", 5, 100, 5, nullptr, nullptr); };
    // An arrow is disabled when the value stands at that end of the range. An infinity flag
    // changes the text at its end only: 0 reads as infinite with the flag and as "0 m" without it,
    // while the stored value stays 0. From 60 on a timebox counts in hours, so 65 = 60 + 5 gives
    // "1:05". Selectors and switches hold a position: rate 1 is the second pair, "Fast", and being
    // the last of two it disables the right arrow. A suffix is set off by a blank, and a null
    // suffix leaves no blank behind.
    const std::vector<Case> cases = {
        {"timebox 0, min is infinite", timebox, VarItemFlagMinIsInf, 0, VAR_ITEM_INFINITY, true, false},
        {"timebox 0", timebox, 0, 0, "0 m", true, false},
        {"timebox 5", timebox, VarItemFlagMinIsInf, 5, "5 m", false, false},
        {"timebox 60", timebox, VarItemFlagMinIsInf, 60, "1 h", false, false},
        {"timebox 65", timebox, VarItemFlagMinIsInf, 65, "1:05", false, false},
        {"timebox 180, max is infinite", timebox, VarItemFlagMaxIsInf, 180, VAR_ITEM_INFINITY, false, true},
        {"spinbox 5", spinbox, 0, 5, "5 %", true, false},
        {"spinbox 100", spinbox, 0, 100, "100 %", false, true},
        {"spinbox without suffix",
         [](VarItemList* l) { return var_item_list_add_spinbox(l, "N", nullptr, -10, 10, 10, nullptr, nullptr); },
         0, 0, "0", false, false},
        {"selector with suffix",
         [&](VarItemList* l) { return var_item_list_add_selector(l, "Col", "tone", colours, 3, nullptr, nullptr); },
         0, 1, "Green tone", false, false},
        {"key-value selector",
         [&](VarItemList* l) { return var_item_list_add_selector_key_value(l, "Rate", nullptr, rates, 2, nullptr, nullptr); },
         0, 1, "Fast", false, true},
        {"switch off", [](VarItemList* l) { return var_item_list_add_switch(l, "Sound", nullptr, nullptr); }, 0, 0, "Off", true, false},
        {"switch on", [](VarItemList* l) { return var_item_list_add_switch(l, "Sound", nullptr, nullptr); }, 0, 1, "On", false, true},
    };
    for (const Case& c : cases) {
        locked([&] {
            VarItemList* list = var_item_list_alloc(root(GuiDisplayIdBack));
            VarItem* item = c.add(list);
            // The flags go in before the value, so the text read below was made with both in
            // place.
            var_item_set_flags(item, c.flags);
            var_item_set_value(item, c.value);
            EXPECT_EQ(editor_text(item), c.text) << c.name;
            EXPECT_EQ(var_item_get_value(item), c.value) << c.name;
            EXPECT_EQ(lv_obj_has_state(item->editor->arrow_left, LV_STATE_DISABLED), c.left_disabled) << c.name;
            EXPECT_EQ(lv_obj_has_state(item->editor->arrow_right, LV_STATE_DISABLED), c.right_disabled) << c.name;
            var_item_list_free(list);
        });
    }
}

TEST(VarItemEditorText, KeyValuesSelectByPairValueAndCopiesAreOwned) {
    locked([&] {
        VarItemList* list = var_item_list_alloc(root(GuiDisplayIdBack));
        // Writable arrays and not literals, so that a key can be overwritten after the item was
        // made from it.
        char first[8] = "Low", second[8] = "High";
        const VarItemKeyValue pairs[] = {{first, 7}, {second, 3}, {"Same", 3}};
        VarItem* item = var_item_list_add_selector_key_value(list, "L", "x", pairs, 3, nullptr, nullptr);
        // Nothing has been selected yet, so a new selector starts at position 0.
        EXPECT_EQ(editor_text(item), "Low x");
        // The 3 here is the value to look for among the pairs, whereas in the add call above it
        // was their number. Two pairs carry it, at positions 1 and 2.
        var_item_set_value_key_value(item, pairs, 3);
        EXPECT_EQ(var_item_get_value(item), 1); // the first position carrying 3
        strcpy(second, "Gone");
        // Going to another position and back makes the item produce the text again. Had it kept a
        // pointer to the caller's array, the result would now be "Gone x".
        var_item_set_value(item, 0);
        var_item_set_value(item, 1);
        EXPECT_EQ(editor_text(item), "High x");
        var_item_list_free(list);
    });
}

// The same switch item gets different arrow texts depending on the display its list is built on,
// so code that compares arrow texts has to know the display.
TEST(ListArrows, FollowTheThemesNormalFont) {
    struct Case {
        GuiDisplayId display;
        const char *left, *right;
    } cases[] = {{GuiDisplayIdFront, "\xE2\x97\x83", "\xE2\x96\xB9"}, {GuiDisplayIdBack, "<", ">"}};
    for (const Case& c : cases) {
        locked([&] {
            VarItemList* list = var_item_list_alloc(root(c.display));
            VarItem* item = var_item_list_add_switch(list, "S", nullptr, nullptr);
            EXPECT_STREQ(lv_label_get_text(item->editor->arrow_left), c.left);
            EXPECT_STREQ(lv_label_get_text(item->editor->arrow_right), c.right);
            EXPECT_STREQ(lv_obj_get_class(item->editor->arrow_left)->name, "var-item-arrow");
            var_item_list_free(list);
        });
    }
}

/* ---- keys ---- */

struct Seen {
    // The index handed to each row callback, in the order the rows were chosen.
    std::vector<uint32_t> chosen;
    int changes = 0;
    std::vector<std::pair<int, int>> reached_app; // keys the lists left alone
};
// The item callbacks capture nothing and get a null context, so they reach the running test's
// record through this pointer. It is set only between SetUp and TearDown.
Seen* g_seen = nullptr;

// Notes the type along with the key, so the Press and Long events that a list passes over are
// counted as well as the Short ones.
bool app_callback(const InputEvent* event, void* context) {
    (void)context;
    g_seen->reached_app.push_back({(int)event->key, (int)event->type});
    return true;
}

// googletest makes a new fixture object for each test, so seen_ starts empty every time.
class ListKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the callback is registered, as an event may arrive from then on. TearDown
        // goes the other way round: it removes the callback first and clears the pointer last.
        g_seen = &seen_;
        locked([&] {
            gui_layer_add_input_callback(gui_get_layer(modules_test::g_gui, GuiLayerIdMain), app_callback, nullptr);
        });
    }
    void TearDown() override {
        locked([&] { gui_layer_remove_input_callback(gui_get_layer(modules_test::g_gui, GuiLayerIdMain), app_callback); });
        g_seen = nullptr;
    }
    // Settling after the event lets its handlers finish, so a test can check the outcome as soon
    // as press returns.
    void press(InputKey key, InputType type = InputTypeShort) {
        publish(key, type);
        harness::settle();
    }
    // Compares the key alone and ignores the type; tests that care how many events came through
    // check the size of the record too.
    bool reached_app(InputKey key) {
        for (auto [k, t] : seen_.reached_app)
            if (k == (int)key)
                return true;
        return false;
    }
    Seen seen_;
};

// The position of the focused object within the group, counted from 0, or -1 if the group is empty
// or has no focused object.
int32_t focused_position(lv_group_t* group) {
    lv_obj_t* focused = lv_group_get_focused(group);
    for (uint32_t i = 0; i < lv_group_get_obj_count(group); i++)
        if (lv_group_get_obj_by_index(group, i) == focused)
            return (int32_t)i;
    return -1;
}

TEST_F(ListKeys, MenuWalksWithoutWrapAndOkGivesTheRowsIndex) {
    Menu* menu = nullptr;
    locked([&] {
        menu = menu_alloc(root(GuiDisplayIdBack));
        // Indexes that differ from the positions 0 to 2, so the callback's argument shows that a
        // row passes on its own index and not its place in the list.
        const uint32_t indexes[] = {10, 20, 30};
        for (uint32_t index : indexes)
            menu_add_item(menu, "Row", "sub", "/ext/none.bin", index, [](uint32_t i, void*) { g_seen->chosen.push_back(i); }, nullptr);
    });
    // The steps form one sequence: each starts from the focus the step before it left, so
    // inserting or moving one changes what the later ones must expect. Up goes to higher positions
    // and Down to lower ones.
    struct Step {
        InputKey key;
        InputType type;
        int32_t focus_after;
    } steps[] = {
        {InputKeyDown, InputTypeShort, 0}, // no wrap to the last
        {InputKeyUp, InputTypeShort, 1},
        {InputKeyUp, InputTypePress, 1}, // only Short counts
        {InputKeyUp, InputTypeLong, 1},
        {InputKeyUp, InputTypeShort, 2},
        {InputKeyUp, InputTypeShort, 2}, // no wrap to the first
        {InputKeyOk, InputTypeShort, 2},
        {InputKeyDown, InputTypeShort, 1},
        {InputKeyStart, InputTypeShort, 1},
        {InputKeyBack, InputTypeShort, 1},
    };
    for (const Step& s : steps) {
        press(s.key, s.type);
        int32_t focus = -1;
        locked([&] { focus = focused_position(menu->group); });
        EXPECT_EQ(focus, s.focus_after) << (int)s.key << "/" << (int)s.type;
    }
    // Ok was pressed on position 2, which carries 30, and Start on position 1, which carries 20:
    // both keys choose.
    EXPECT_EQ(seen_.chosen, (std::vector<uint32_t>{30, 20}));
    EXPECT_TRUE(reached_app(InputKeyBack));
    EXPECT_FALSE(reached_app(InputKeyOk));
    // Press and Long of Up were not the menu's.
    EXPECT_EQ(seen_.reached_app.size(), 3u);
    locked([&] {
        // The walk ended on position 1. The parts of a row take on its focused state, while those
        // of row 0 have lost it. The casts rely on the group holding the row objects themselves,
        // each at the start of its MenuItem.
        MenuItem* item = (MenuItem*)lv_group_get_focused(menu->group);
        EXPECT_TRUE(lv_obj_has_state(item->arrow, LV_STATE_FOCUSED));
        MenuItem* other = (MenuItem*)lv_group_get_obj_by_index(menu->group, 0);
        EXPECT_FALSE(lv_obj_has_state(other->sub_label, LV_STATE_FOCUSED));
        EXPECT_STREQ(lv_label_get_text(other->arrow), ">");
        menu_free(menu);
    });
}

// The first row has focus without any key, so Ok gives 7; Up and Start give 9; the last Up and Ok
// land on the row without a callback, which adds nothing to the record. That last Ok still counts
// as handled and does not reach the application.
TEST_F(ListKeys, SubmenuChoosesTheFocusedRow) {
    Submenu* submenu = nullptr;
    locked([&] {
        submenu = submenu_alloc(root(GuiDisplayIdBack));
        submenu_add_item(submenu, "A", 7, [](uint32_t i, void*) { g_seen->chosen.push_back(i); }, nullptr);
        submenu_add_item(submenu, "B", 9, [](uint32_t i, void*) { g_seen->chosen.push_back(i); }, nullptr);
        submenu_add_item(submenu, "No callback", 11, nullptr, nullptr);
    });
    for (InputKey key : {InputKeyOk, InputKeyUp, InputKeyStart, InputKeyUp, InputKeyOk})
        press(key);
    EXPECT_EQ(seen_.chosen, (std::vector<uint32_t>{7, 9}));
    EXPECT_TRUE(seen_.reached_app.empty());
    locked([&] {
        SubmenuItem* item = (SubmenuItem*)lv_group_get_focused(submenu->group);
        EXPECT_STREQ(lv_label_get_text(item->cursor), LIST_CURSOR_TEXT);
        EXPECT_TRUE(lv_obj_has_state(item->cursor, LV_STATE_FOCUSED));
        submenu_free(submenu);
    });
}

TEST_F(ListKeys, VarItemListEditsInPlaceAndBackCommitsOnce) {
    VarItemList* list = nullptr;
    VarItem* volume = nullptr;
    locked([&] {
        list = var_item_list_alloc(root(GuiDisplayIdBack));
        // Both items share this callback, so the count would also show a change made to the switch
        // by mistake.
        auto changed = [](VarItem*, void*) { g_seen->changes++; };
        var_item_list_add_switch(list, "Sound", changed, nullptr);
        volume = var_item_list_add_spinbox(list, "Volume", "%", 0, 20, 10, changed, nullptr);
    });
    // Again one sequence. Outside editing, Up moves between rows; while editing, Up and Down move
    // the value by the step of 10 within 0 to 20. Each real change calls back at once, so the
    // values 10 and 20 make two calls, and Back adds a third though the value stays 20. Leaving
    // with Ok keeps the value and adds no call. Back is the list's key only while an item is
    // edited.
    struct Step {
        InputKey key;
        int32_t value_after;
        int changes_after;
        bool editing_after;
    } steps[] = {
        {InputKeyUp, 0, 0, false},   // to Volume
        {InputKeyOk, 0, 0, true},    // edit
        {InputKeyDown, 0, 0, true},  // at min: nothing
        {InputKeyUp, 10, 1, true},
        {InputKeyUp, 20, 2, true},
        {InputKeyUp, 20, 2, true},   // at max: nothing
        {InputKeyBack, 20, 3, false}, // commits with one more callback
        {InputKeyBack, 20, 3, false}, // not the list's
        {InputKeyStart, 20, 3, true},
        {InputKeyDown, 10, 4, true},
        {InputKeyOk, 10, 4, false},  // leaves without a callback
        {InputKeyRight, 10, 4, false},
    };
    for (const Step& s : steps) {
        press(s.key);
        locked([&] {
            EXPECT_EQ(var_item_get_value(volume), s.value_after) << (int)s.key;
            EXPECT_EQ(list->edited != nullptr, s.editing_after) << (int)s.key;
            // Editing moves the marking from the row to its editor: the row loses the focused
            // state and the cursor changes to the edited one. Leaving gives both back.
            if (s.editing_after) {
                EXPECT_TRUE(lv_obj_has_state(&volume->editor->obj, LV_STATE_EDITED));
                EXPECT_FALSE(lv_obj_has_state(&volume->obj, LV_STATE_FOCUSED));
                EXPECT_TRUE(lv_obj_has_state(volume->cursor, LV_STATE_EDITED));
            } else {
                EXPECT_TRUE(lv_obj_has_state(&volume->obj, LV_STATE_FOCUSED));
                EXPECT_TRUE(lv_obj_has_state(volume->cursor, LV_STATE_FOCUSED));
            }
        });
        EXPECT_EQ(seen_.changes, s.changes_after) << (int)s.key;
    }
    EXPECT_EQ(seen_.reached_app.size(), 2u); // the second Back and Right
    EXPECT_TRUE(reached_app(InputKeyBack));
    EXPECT_TRUE(reached_app(InputKeyRight));
    locked([&] { var_item_list_free(list); });
}

/* ---- pictures ---- */

TEST(ListPictures, AFocusedBackMenuRowIsInverted) {
    Menu* menu = nullptr;
    lv_area_t rows[2];
    lv_area_t label;
    locked([&] {
        menu = menu_alloc(root(GuiDisplayIdBack));
        menu_add_item(menu, "First", "on", "/ext/none.bin", 0, nullptr, nullptr);
        menu_add_item(menu, "Second", "off", "/ext/none.bin", 1, nullptr, nullptr);
        // The coordinates read next are valid only after a layout pass, and the refresh comes
        // later, outside the block.
        lv_obj_update_layout(&menu->base.base);
        for (int i = 0; i < 2; i++)
            lv_obj_get_coords(lv_group_get_obj_by_index(menu->group, i), &rows[i]);
        lv_obj_get_coords(((MenuItem*)lv_group_get_obj_by_index(menu->group, 0))->label, &label);
    });
    refresh();
    auto fb = modules_test::frame(GuiDisplayIdBack);
    // The back frame has one byte per pixel and 160 pixels per row, unlike the front one with its
    // three bytes: pixel (2, 1) is byte 162.
    auto at = [&](int x, int y) { return fb[(size_t)y * 160 + x]; };
    // The middle line of each row, well away from its upper and lower edges.
    const int mid0 = (rows[0].y1 + rows[0].y2) / 2, mid1 = (rows[1].y1 + rows[1].y2) / 2;
    // The padding left of the label: white on the focused row, black on the other.
    EXPECT_EQ(at(rows[0].x1 + 2, mid0), 0xFF);
    EXPECT_EQ(at(rows[1].x1 + 2, mid1), 0x00);
    // The focused row's text is black on white: its label area holds both.
    int black = 0, white = 0;
    // LVGL areas include their last row and column, hence the <= in both loops. A pixel that is
    // neither 0 nor 0xFF selects the white counter but adds 0 to it, so grey is left out of both
    // counts.
    for (int y = label.y1; y <= label.y2; y++)
        for (int x = label.x1; x <= label.x2; x++)
            (at(x, y) == 0 ? black : white) += (at(x, y) == 0 || at(x, y) == 0xFF);
    EXPECT_GT(black, 0);
    // The glyphs cover less of the label than the background does; black text on white therefore
    // leaves more white than black.
    EXPECT_GT(white, black);
    locked([&] { menu_free(menu); });
}

TEST(ListPictures, AFrontListSnapsTheFocusedRowToTheCentre) {
    Submenu* submenu = nullptr;
    locked([&] {
        submenu = submenu_alloc(root(GuiDisplayIdFront));
        // Six rows leave two below row 3, so the list has room to scroll that row to the middle.
        for (uint32_t i = 0; i < 6; i++)
            submenu_add_item(submenu, "Item", i, nullptr, nullptr);
    });
    // Focus starts on row 0, so three presses bring it to row 3. They are published in a row, and
    // the refresh after them comes before the check.
    for (int i = 0; i < 3; i++)
        publish(InputKeyUp, InputTypeShort);
    refresh();
    locked([&] {
        lv_obj_update_layout(&submenu->base.base);
        const lv_font_t* font = &lv_font_tiny5_8;
        const int32_t row_h = lv_font_get_line_height(font);
        const int32_t gap = lv_obj_get_style_pad_row(&submenu->base.base, LV_PART_MAIN);
        const int32_t pad = lv_obj_get_style_pad_top(&submenu->base.base, LV_PART_MAIN);
        lv_obj_t* row = lv_group_get_focused(submenu->group);
        EXPECT_EQ(row, lv_group_get_obj_by_index(submenu->group, 3));
        EXPECT_EQ(lv_obj_get_height(row), row_h);
        // Unscrolled, row 3 would sit at pad + 3 rows and gaps; centred, its middle meets the
        // list's middle.
        const int32_t unscrolled = pad + 3 * (row_h + gap);
        lv_area_t area;
        lv_obj_get_coords(row, &area);
        // The display is 16 pixels high, so a row of 8, for example, would start at 4, leaving 4
        // above and 4 below.
        EXPECT_EQ(area.y1, (16 - row_h) / 2);
        // The scroll is the distance from the unscrolled place to the centred one. With rows of 8,
        // gaps of 1 and no padding, row 3 would start at 27 and the list would be scrolled by 27 -
        // 4 = 23.
        EXPECT_EQ(lv_obj_get_scroll_y(&submenu->base.base), unscrolled - (16 - row_h) / 2);
        submenu_free(submenu);
    });
}

TEST(ListPictures, AFrontListOpensWithItsFirstRowCentred) {
    /* The first row is focused as it is added, before it has a size: the list's first picture
     * already shows it centred, as every later one does. */
    struct Case {
        const char* name;
        std::function<lv_obj_t*(Widget*)> make;
        std::function<void(lv_obj_t*)> free;
    };
    // Each entry hands its list out as a plain lv_obj_t pointer, so one loop can check all three
    // types. The free functions cast it back, which works because that object lies at the start of
    // each list type. An entry's make and free must therefore name the same type.
    const Case cases[] = {
        {"submenu",
         [](Widget* parent) {
             Submenu* list = submenu_alloc(parent);
             for (uint32_t i = 0; i < 4; i++)
                 submenu_add_item(list, "Item", i, nullptr, nullptr);
             return &list->base.base;
         },
         [](lv_obj_t* obj) { submenu_free((Submenu*)obj); }},
        {"var-item-list",
         [](Widget* parent) {
             VarItemList* list = var_item_list_alloc(parent);
             for (uint32_t i = 0; i < 4; i++)
                 var_item_list_add_switch(list, "Item", nullptr, nullptr);
             return &var_item_list_get_base(list)->base;
         },
         [](lv_obj_t* obj) { var_item_list_free((VarItemList*)obj); }},
        {"menu",
         [](Widget* parent) {
             Menu* list = menu_alloc(parent);
             for (uint32_t i = 0; i < 4; i++)
                 menu_add_item(list, "Item", nullptr, "/ext/none.bin", i, nullptr, nullptr);
             return &list->base.base;
         },
         [](lv_obj_t* obj) { menu_free((Menu*)obj); }},
    };
    for (const Case& c : cases) {
        lv_obj_t* list = nullptr;
        locked([&] { list = c.make(root(GuiDisplayIdFront)); });
        // One refresh and no key press lie between building the list and reading it, so a list
        // that centres its row only on a later focus change would fail here.
        refresh();
        locked([&] {
            lv_obj_t* row = lv_obj_get_child(list, 0);
            lv_area_t area;
            lv_obj_get_coords(row, &area);
            const int32_t h = lv_area_get_height(&area);
            // A row that has not been laid out has no height, and the centring check below would
            // then say nothing about a visible row.
            EXPECT_GT(h, 0) << c.name;
            EXPECT_EQ(area.y1, (16 - h) / 2) << c.name;
            c.free(list);
        });
    }
}

/* ---- misuse ---- */

void die_in_gui(std::function<void()> body) {
    // Runs body with the GUI lock held, as code that touches widgets needs it. The lock is not
    // released, since body is expected to end the process.
    modules_test::run([&] {
        gui_lock(modules_test::g_gui);
        body();
    });
}

TEST(ListDeathTest, MisuseStopsTheSystem) {
    // The range is 101 - 5 = 96, which leaves a remainder of 1 when divided by the step of 5.
    EXPECT_DEATH(
        die_in_gui([] { var_item_list_add_spinbox(var_item_list_alloc(root(GuiDisplayIdBack)), "L", "%", 5, 101, 5, nullptr, nullptr); }),
        "Step error: range must be evenly divisible"
    );
    // The difference of -5 is a multiple of the step, so it is the order of min and max that is
    // refused here.
    EXPECT_DEATH(
        die_in_gui([] { var_item_list_add_timebox(var_item_list_alloc(root(GuiDisplayIdBack)), "L", 10, 5, 5, nullptr, nullptr); }),
        "Range error: min > max"
    );
    // A step of 0 is refused with the same message as an uneven range, before it can be used as a
    // divisor.
    EXPECT_DEATH(
        die_in_gui([] { var_item_list_add_spinbox(var_item_list_alloc(root(GuiDisplayIdBack)), "L", nullptr, 0, 5, 0, nullptr, nullptr); }),
        "Step error: range must be evenly divisible"
    );
    // A switch has the positions 0 and 1, so 2 is the first value past its end.
    EXPECT_DEATH(
        die_in_gui([] {
            VarItem* item = var_item_list_add_switch(var_item_list_alloc(root(GuiDisplayIdBack)), "S", nullptr, nullptr);
            var_item_set_value(item, 2);
        }),
        "ruvo_check failed"
    );
    // The value 5 lies within 0 to 20; being in range is not enough, as it must also be reachable
    // from min in whole steps of 10.
    EXPECT_DEATH(
        die_in_gui([] {
            VarItem* item = var_item_list_add_spinbox(var_item_list_alloc(root(GuiDisplayIdBack)), "L", nullptr, 0, 20, 10, nullptr, nullptr);
            var_item_set_value(item, 5); // off the step grid
        }),
        "ruvo_check failed"
    );
    // Three rows have the positions 0 to 2, so 3 is one past the last. It is refused and not
    // clamped to the last row.
    EXPECT_DEATH(
        die_in_gui([] {
            Menu* menu = menu_alloc(root(GuiDisplayIdBack));
            for (uint32_t i = 0; i < 3; i++)
                menu_add_item(menu, "R", nullptr, "/ext/none.bin", i, nullptr, nullptr);
            menu_set_selected_item_index(menu, 3);
        }),
        "ruvo_check failed"
    );
}

// Focus can be set from code right after the rows are added, with no key press, layout or refresh
// in between.
TEST(ListSelection, SetSelectedItemIndexFocusesThatRow) {
    locked([&] {
        Menu* menu = menu_alloc(root(GuiDisplayIdBack));
        for (uint32_t i = 0; i < 3; i++)
            menu_add_item(menu, "R", nullptr, "/ext/none.bin", i, nullptr, nullptr);
        menu_set_selected_item_index(menu, 2);
        EXPECT_EQ(focused_position(menu->group), 2);
        MenuItem* item = (MenuItem*)lv_group_get_focused(menu->group);
        // Without a sub label a row shows no arrow either, even when it is focused; both labels
        // still exist and hold an empty text.
        EXPECT_STREQ(lv_label_get_text(item->arrow), "");
        EXPECT_STREQ(lv_label_get_text(item->sub_label), "");
        menu_free(menu);
    });
}

} // namespace

MODULES_TEST_MAIN()
