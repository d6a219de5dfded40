/* The API resources' rules on outside input, as tables: paths, drawing bodies, input messages,
 * percentages; and the uptime text and the back frame's 4-bit packing. */

#include <http_api_display_parse.h>
#include <http_api_path.h>
#include <http_api_streaming.h>
#include <web_server_i.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The rules apply to the decoded text: "%2Fext%2Fa" is accepted as "/ext/a", while "%2e%2e" is
// refused just like "..". One trailing slash is dropped, an empty component is an error, and a
// name may contain a space but not end in a space or a dot. The last two rows differ by one letter
// and stand on either side of what the 64-byte buffer takes with its terminator.
TEST(HttpApiRules, StoragePaths) {
    const struct {
        const char* query;
        const char* path; /* null: refused */
    } cases[] = {
        {"path=/ext", "/ext"},
        {"path=/ext/", "/ext"},
        {"path=/ext/a/b.txt", "/ext/a/b.txt"},
        {"path=/ext/a/", "/ext/a"},
        {"path=%2Fext%2Fa", "/ext/a"},
        {"path=/ext/a%20b", "/ext/a b"},
        {"path=/ext//", nullptr},
        {"path=/ext//a", nullptr},
        {"path=/bkp/x", nullptr},
        {"path=/extra/x", nullptr},
        {"path=/EXT/x", nullptr},
        {"path=ext/x", nullptr},
        {"path=..", nullptr},
        {"path=/ext/..", nullptr},
        {"path=/ext/%2e%2e/bkp", nullptr},
        {"path=/ext/./a", nullptr},
        {"path=/ext/.../a", nullptr},
        {"path=/ext/a.", nullptr},
        {"path=/ext/a%20", nullptr},
        {"path=/ext\\..\\bkp", nullptr},
        {"path=/ext/%5c", nullptr},
        {"path=/ext/%00/..", nullptr},
        {"path=/ext/a%0d%0aX", nullptr},
        {"path=/ext/%zz", nullptr},
        {"path=", nullptr},
        {"other=/ext", nullptr},
        {"path=/ext/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "/ext/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"path=/ext/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr}, /* 64 characters */
    };
    for (const auto& c : cases) {
        struct mg_str query = mg_str(c.query);
        // Preset to text no case expects, so a call that reports success without writing a path
        // fails the comparison.
        char path[64] = "unchanged";
        bool ok = api_storage_parse_path(&query, path, sizeof(path));
        EXPECT_EQ(ok, c.path != nullptr) << c.query;
        // The second condition matters when a path that should be refused is accepted: the
        // mismatch is already reported above, and there is no expected text to compare with.
        if (ok && c.path != nullptr) {
            EXPECT_STREQ(path, c.path) << c.query;
        }
    }
}

// The app id must be a single folder name, while the file may lie in subfolders. Leaving by "..",
// by a leading slash or by a backslash is refused, and so is an empty part on either side.
TEST(HttpApiRules, AssetPathsStayInTheClientsFolder) {
    const struct {
        const char* app_id;
        const char* file;
        const char* path;
    } cases[] = {
        {"demo", "a.bin", "/ext/assets/demo/a.bin"},
        {"demo", "img/a.bin", "/ext/assets/demo/img/a.bin"},
        {"..", "a.bin", nullptr},
        {"demo", "../a.bin", nullptr},
        {"demo", "../../apps_data/web_server/access.json", nullptr},
        {"demo/x", "a.bin", nullptr},
        {"demo", "a\\b", nullptr},
        {"demo", "", nullptr},
        {"", "a.bin", nullptr},
        {"demo", "/a.bin", nullptr},
        {"demo", "%2e%2e", "/ext/assets/demo/%2e%2e"}, /* already decoded: a plain name */
    };
    for (const auto& c : cases) {
        char path[128] = "";
        bool ok = http_api_asset_path(c.app_id, strlen(c.app_id), c.file, strlen(c.file), path, sizeof(path));
        EXPECT_EQ(ok, c.path != nullptr) << c.app_id << " " << c.file;
        if (ok && c.path != nullptr) {
            EXPECT_STREQ(path, c.path);
        }
    }
}

// One bad element refuses the whole body, even after good ones. Coordinates must be whole JSON
// numbers from 0 to 65535, so 65536, -1, 1.5 and "1" all fail. A negative timeout is accepted, but
// one given as text is not.
TEST(HttpApiRules, DrawingBodies) {
    const struct {
        const char* body;
        bool ok;
        size_t count;
    } cases[] = {
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","text":"HI","x":2,"y":2}]})", true, 1},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","text":"HI","x":2,"y":2},)"
         R"({"id":"i","type":"image","path":"a.bin","x":65535,"y":0,"display":"back","timeout":-4}]})",
         true, 2},
        {R"({"app_id":"demo","elements":[]})", false, 0},
        {R"({"app_id":"demo","elements":{}})", false, 0},
        {R"({"elements":[{"id":"t","type":"text","text":"HI","x":2,"y":2}]})", false, 0},
        {R"({"app_id":7,"elements":[{"id":"t","type":"text","text":"HI","x":2,"y":2}]})", false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","text":"HI","x":65536,"y":2}]})", false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","text":"HI","x":-1,"y":2}]})", false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","text":"HI","x":1.5,"y":2}]})", false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","text":"HI","x":"1","y":2}]})", false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","text":"HI","x":1}]})", false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","x":1,"y":1}]})", false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"image","x":1,"y":1}]})", false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"line","x":1,"y":1}]})", false, 0},
        {R"({"app_id":"demo","elements":[{"type":"text","text":"a","x":1,"y":1}]})", false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","text":"a","x":1,"y":1,"display":"side"}]})",
         false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","text":"a","x":1,"y":1,"timeout":"3"}]})",
         false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","text":"a","x":1,"y":1},3]})", false, 0},
        {R"({"app_id":"demo","elements":[{"id":"t","type":"text","text":"a","x":1,"y":1})", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        char* app_id = nullptr;
        CanvasElementsArray_t elements;
        bool ok = api_display_draw_parse(c.body, strlen(c.body), &app_id, &elements);
        EXPECT_EQ(ok, c.ok) << c.body;
        // Also read after a refusal, so the parser has to set the array to empty even when it
        // fails.
        EXPECT_EQ(elements.size, c.count) << c.body;
        if (ok) {
            canvas_elements_array_clear(&elements);
            free(app_id);
        } else {
            // A refused body must leave nothing for the caller to free, which is why this branch
            // has no cleanup.
            EXPECT_EQ(app_id, nullptr);
        }
    }

    // An unusable image path does not refuse the body: the elements are still delivered, with an
    // empty file path. Both are affected by the app id "..", and the second also has ".." in its
    // own path.
    const char* body = R"({"app_id":"..","elements":[{"id":"i","type":"image","path":"a.bin","x":3,"y":4,)"
                       R"("timeout":9999999999},{"id":"j","type":"image","path":"x/../a","x":0,"y":0,)"
                       R"("display":"front"}]})";
    char* app_id = nullptr;
    CanvasElementsArray_t elements;
    // Stops the test on failure, because the lines below index the elements.
    ASSERT_TRUE(api_display_draw_parse(body, strlen(body), &app_id, &elements));
    EXPECT_STREQ(app_id, "..");
    ASSERT_EQ(elements.size, 2u);
    /* Paths that would leave the asset folder name no file at all. */
    EXPECT_STREQ(ruvo_string_get_cstr(elements.elements[0].image.file_path), "");
    EXPECT_STREQ(ruvo_string_get_cstr(elements.elements[1].image.file_path), "");
    // The timeout is capped rather than refused: 4294967295 / 1000 rounded down is 4294967, the
    // largest number of seconds whose milliseconds still fit 32 bits.
    EXPECT_EQ(elements.elements[0].timeout, 4294967u);
    EXPECT_EQ(elements.elements[0].x, 3);
    EXPECT_EQ(elements.elements[0].y, 4);
    EXPECT_EQ(elements.elements[1].display, GuiDisplayIdFront);
    canvas_elements_array_clear(&elements);
    free(app_id);

    // The ordinary case: the file path is joined from the asset folder, the app id and the given
    // path, and a small timeout passes unchanged. `app_id` and `elements` were released above and
    // are filled anew by this call.
    const char* good = R"({"app_id":"demo","elements":[{"id":"i","type":"image","path":"img/a.bin","x":3,)"
                       R"("y":4,"display":"back","timeout":3}]})";
    ASSERT_TRUE(api_display_draw_parse(good, strlen(good), &app_id, &elements));
    EXPECT_STREQ(ruvo_string_get_cstr(elements.elements[0].image.file_path), "/ext/assets/demo/img/a.bin");
    EXPECT_EQ(elements.elements[0].display, GuiDisplayIdBack);
    EXPECT_EQ(elements.elements[0].timeout, 3u);
    EXPECT_STREQ(elements.elements[0].element_id, "i");
    canvas_elements_array_clear(&elements);
    free(app_id);
}

// A key may be shortened to the start of its name. "s" and "st" fit more than one name and are
// expected to give start, while "stat" is long enough to give status. Empty text matches nothing,
// and neither does text longer than the name, such as "upx".
TEST(HttpApiRules, InputKeysAndMessages) {
    const struct {
        const char* text;
        InputKey key; /* InputKeyMAX: none */
    } keys[] = {
        {"s", InputKeyStart},   {"st", InputKeyStart}, {"stat", InputKeyStatus}, {"up", InputKeyDown},
        {"down", InputKeyUp},   {"d", InputKeyUp},     {"settings", InputKeySettings},
        {"x", InputKeyMAX},     {"", InputKeyMAX},     {"upx", InputKeyMAX},
    };
    for (const auto& k : keys) {
        int row = api_input_find_key(k.text);
        if (k.key == InputKeyMAX) {
            EXPECT_EQ(row, -1) << k.text;
        } else {
            // The row is used as an index on the next line, so a negative one must end the test
            // here.
            ASSERT_GE(row, 0) << k.text;
            EXPECT_EQ(api_input_keys[row].key, k.key) << k.text;
        }
    }
    int8_t actions[API_INPUT_KEYS_COUNT];
    const char* message = R"({"up":1,"down":0,"ok":2,"back":"1","start":1.0,"settings":0})";
    ASSERT_TRUE(api_input_parse_message(message, strlen(message), actions));
    // In table order, with -1 for no action. Only the numbers 1 and 0 count: 2 and the text "1"
    // give -1, the same as a key that is absent, while 1.0 is the same JSON number as 1.
    const int8_t expected[API_INPUT_KEYS_COUNT] = {1, 0, -1, -1, 1, -1, -1, -1, -1, 0};
    for (int i = 0; i < API_INPUT_KEYS_COUNT; i++) {
        EXPECT_EQ(actions[i], expected[i]) << api_input_keys[i].name;
    }
    EXPECT_FALSE(api_input_parse_message("", 0, actions));
    EXPECT_FALSE(api_input_parse_message("{{", 2, actions));
    // Valid JSON that is not an object is accepted, unlike text that does not parse; the actions
    // are not examined here.
    EXPECT_TRUE(api_input_parse_message("7", 1, actions));
}

// Digits alone are accepted, up to 100, and leading zeros stay decimal: "053" is 53. "auto" is
// taken in lower case and only where the caller allows it; its value 255 lies outside the
// percentages, so the two cannot be confused.
TEST(HttpApiRules, Percentages) {
    const struct {
        const char* text;
        bool allow_auto;
        int value; /* -1: refused */
    } cases[] = {
        {"0", false, 0},    {"100", false, 100}, {"053", false, 53}, {"101", false, -1}, {"-1", false, -1},
        {"", false, -1},    {"5.5", false, -1},  {"1000", false, -1}, {"auto", false, -1}, {"auto", true, 255},
        {"AUTO", true, -1}, {"12a", true, -1},
    };
    for (const auto& c : cases) {
        // No case expects 7, so a success that leaves the value unwritten is noticed.
        uint8_t value = 7;
        bool ok = api_parse_percent(c.text, c.allow_auto, &value);
        EXPECT_EQ(ok, c.value >= 0) << c.text;
        if (ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// The text is a JSON member without braces. 90000 seconds is 86400 + 3600, one day and one hour.
// 4294967 is 49 days (4233600), 17 hours (61200) and 167 seconds, which is 2 minutes 47. Days have
// at least two digits and widen when needed, as the last row shows.
TEST(HttpApiRules, UptimeText) {
    const struct {
        uint32_t seconds;
        const char* text;
    } cases[] = {
        {0, "\"uptime\":\"00d 00h 00m 00s\""},
        {59, "\"uptime\":\"00d 00h 00m 59s\""},
        {3661, "\"uptime\":\"00d 01h 01m 01s\""},
        {86399, "\"uptime\":\"00d 23h 59m 59s\""},
        {90000, "\"uptime\":\"01d 01h 00m 00s\""},
        {4294967, "\"uptime\":\"49d 17h 02m 47s\""},
        {100u * 86400u, "\"uptime\":\"100d 00h 00m 00s\""},
    };
    for (const auto& c : cases) {
        // A new string for each case, so text from one cannot run into the next.
        RuvoString* out = ruvo_string_alloc();
        http_api_status_format_uptime(out, c.seconds);
        EXPECT_STREQ(ruvo_string_get_cstr(out), c.text);
        ruvo_string_free(out);
    }
}

// Two 8-bit pixels become one byte: the upper four bits of the even pixel go low, those of the odd
// pixel go high. With this pattern pixels 2 and 3 are 74 (0x4A) and 111 (0x6F), so byte 1 must be
// 0x64. The checks read two pixels per output byte, so STREAM_BACK_FRAME_SIZE may be at most 6400,
// half of 160 * 80.
TEST(HttpApiRules, BackFrameAtFourBits) {
    std::vector<uint8_t> l8(160 * 80), l4(STREAM_BACK_FRAME_SIZE);
    for (size_t i = 0; i < l8.size(); i++) {
        // 37 is odd, so the values run through all 256 levels before they repeat, and neighbouring
        // pixels differ enough to show swapped halves.
        l8[i] = (uint8_t)(i * 37);
    }
    back_buffer_l8_to_l4(l8.data(), l4.data());
    for (size_t i = 0; i < l4.size(); i++) {
        // Stops at the first wrong byte instead of reporting thousands of them.
        ASSERT_EQ(l4[i] & 0x0f, l8[2 * i] >> 4) << i;
        ASSERT_EQ(l4[i] >> 4, l8[2 * i + 1] >> 4) << i;
    }
}

} // namespace
