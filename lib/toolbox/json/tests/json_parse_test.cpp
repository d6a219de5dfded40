/* The nesting bound in front of cJSON. */

#include <json_parse.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// Repeats open and close depth times around inner: depth 2 with "[", "1" and "]" gives [[1]].
std::string nested(unsigned depth, const char* open, const char* inner, const char* close) {
    std::string text;
    for (unsigned i = 0; i < depth; i++)
        text += open;
    text += inner;
    for (unsigned i = 0; i < depth; i++)
        text += close;
    return text;
}

TEST(JsonParse, NestingBound) {
    struct Case {
        const char* name;
        std::string text;
        bool within;
    };
    // In the escaped backslash case the two backslashes form one pair, so the quote after them
    // closes the string and the 32 brackets behind it add to the outer one: 33, one too many. In
    // the NUL case 8 brackets before the zero bytes and 32 after them make 40. The siblings return
    // to depth 0 between them, so 20 and 20 never exceed 20.
    const Case cases[] = {
        {"flat", "{\"a\": 1, \"b\": [1, 2]}", true},
        {"arrays at the limit", nested(JSON_PARSE_DEPTH_MAX, "[", "1", "]"), true},
        {"arrays one deeper", nested(JSON_PARSE_DEPTH_MAX + 1, "[", "1", "]"), false},
        {"objects one deeper", nested(JSON_PARSE_DEPTH_MAX + 1, "{\"k\":", "1", "}"), false},
        {"ten thousand deep", nested(10000, "[", "", "]"), false},
        {"unclosed, deep", std::string(JSON_PARSE_DEPTH_MAX + 1, '['), false},
        {"brackets in a string", "[\"" + std::string(100, '[') + "\"]", true},
        {"escaped quote keeps the string open",
         "[\"\\\"" + std::string(100, '{') + "\"]", true},
        {"escaped backslash ends before the quote",
         "[\"\\\\\"" + std::string(JSON_PARSE_DEPTH_MAX, '[') + "1", false},
        {"closers first do not make room", "]]]]" + nested(JSON_PARSE_DEPTH_MAX + 1, "[", "", "]"),
         false},
        {"a NUL byte does not end the count",
         std::string(8, '[') + std::string(3, '\0') + nested(JSON_PARSE_DEPTH_MAX, "[", "", "]") +
             std::string(8, ']'),
         false},
        {"siblings do not add up", nested(20, "[", "", "]") + "," + nested(20, "[", "", "]"), true},
    };
    for (const Case& c : cases) {
        // The length comes from size(), since a C string length would stop at the NUL bytes of one
        // case.
        EXPECT_EQ(json_nesting_within(c.text.data(), c.text.size(), JSON_PARSE_DEPTH_MAX), c.within)
            << c.name;
    }
}

TEST(JsonParse, DeepTextIsInvalidAndTheRestParses) {
    const std::string at_limit = nested(JSON_PARSE_DEPTH_MAX, "[", "7", "]");
    cJSON* root = json_parse_limited(at_limit.data(), at_limit.size());
    ASSERT_NE(root, nullptr);
    const cJSON* item = root;
    // Starts at 1 because root is already the outermost array; 31 steps down reach the innermost
    // one, whose first item is 7.
    for (unsigned i = 1; i < JSON_PARSE_DEPTH_MAX; i++)
        item = cJSON_GetArrayItem(item, 0);
    EXPECT_EQ(cJSON_GetArrayItem(item, 0)->valueint, 7);
    cJSON_Delete(root);
    // 33 is the first depth refused.
    for (unsigned depth : {JSON_PARSE_DEPTH_MAX + 1, 999u, 10000u}) {
        const std::string deep = nested(depth, "[", "", "]");
        EXPECT_EQ(json_parse_limited(deep.data(), deep.size()), nullptr) << depth;
    }
    /* Only the given length counts. */
    const std::string text = "{\"a\":1}" + nested(100, "[", "", "]");
    // The first 7 bytes are exactly {"a":1}; the 100 brackets behind them lie outside the given
    // size and must not cause a refusal.
    root = json_parse_limited(text.data(), 7);
    ASSERT_NE(root, nullptr);
    cJSON_Delete(root);
    EXPECT_EQ(json_parse_limited(nullptr, 0), nullptr);
}

} // namespace
