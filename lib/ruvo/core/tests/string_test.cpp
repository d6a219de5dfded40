/*
 * Exercises the RuvoString calls by building short strings, running one operation and comparing
 * the bytes or the returned number. Most strings live in an Owned local, which frees them at the
 * end of the scope, and are read back through its str(). Strings that the API allocates for the
 * caller or takes over are held as raw pointers. A failed search, replacement or UTF-8 count is
 * expected as SIZE_MAX, so 0 stays a valid position. The last test checks that a broken
 * precondition ends the process with a message.
 */
#include "string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Owns one heap string. Keep it as a local and don't copy it: a copy would share the pointer and
// free it a second time.
struct Owned {
    RuvoString* s;
    explicit Owned(const char* text) : s(ruvo_string_alloc_set_str(text)) {}
    ~Owned() {
        ruvo_string_free(s);
    }
    std::string str() const {
        // Building from pointer and size makes a wrong stored size fail the comparison too, not
        // just wrong characters.
        return std::string(ruvo_string_get_cstr(s), ruvo_string_size(s));
    }
};

} // namespace

TEST(RuvoString, Searches) {
    Owned path("a/b/c");
    EXPECT_EQ(ruvo_string_search_rchar(path.s, '/', 0), 3u);
    // The start index is a lower bound even for the search from the right: from 4 only "c"
    // remains, so the slash at 3 is not found.
    EXPECT_EQ(ruvo_string_search_rchar(path.s, '/', 4), SIZE_MAX);
    EXPECT_EQ(ruvo_string_search_rchar(path.s, 'x', 0), SIZE_MAX);
    EXPECT_EQ(ruvo_string_search_char(path.s, '/', 0), 1u);
    EXPECT_EQ(ruvo_string_search_char(path.s, '/', 2), 3u);
    EXPECT_EQ(ruvo_string_search_char(path.s, 'x', 0), SIZE_MAX);
    EXPECT_EQ(ruvo_string_search_str(path.s, "b/", 0), 2u);
    EXPECT_EQ(ruvo_string_search_str(path.s, "b/", 3), SIZE_MAX);
    // A start beyond the end counts as a miss, not as a broken precondition.
    EXPECT_EQ(ruvo_string_search_str(path.s, "c", 99), SIZE_MAX);
}

TEST(RuvoString, Slicing) {
    // Left takes a count, right takes the index to start from, and mid takes an index and a count.
    // So right with 2 turns "abcdef" into "cdef", and mid with 4 and 10 is cut at the end to "ef".
    const struct {
        const char* text;
        int op; /* 0 left, 1 right, 2 mid */
        size_t a;
        size_t b;
        const char* expected;
    } rows[] = {
        {"abcdef", 2, 2, 3, "cde"},
        {"abcdef", 2, 4, 10, "ef"},
        {"abcdef", 0, 3, 0, "abc"},
        {"abc", 0, 10, 0, "abc"},
        {"abcdef", 1, 2, 0, "cdef"},
        {"abc", 1, 3, 0, ""},
        {"abc", 1, 10, 0, ""},
    };
    for (const auto& row : rows) {
        Owned s(row.text);
        if (row.op == 0)
            ruvo_string_left(s.s, row.a);
        if (row.op == 1)
            ruvo_string_right(s.s, row.a);
        if (row.op == 2)
            ruvo_string_mid(s.s, row.a, row.b);
        EXPECT_EQ(s.str(), row.expected) << row.text << " op " << row.op;
    }
}

TEST(RuvoString, Utf8Length) {
    Owned ascii("abc");
    EXPECT_EQ(ruvo_string_utf8_length(ascii.s), 3u);
    Owned accented("a\xC3\xA9");
    EXPECT_EQ(ruvo_string_utf8_length(accented.s), 2u);
    // A three-byte and a four-byte sequence: seven bytes, two code points.
    Owned euro("\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(ruvo_string_utf8_length(euro.s), 2u);
    // In order: a lone continuation byte, two sequences cut short, an overlong encoding, and a
    // byte that UTF-8 does not use.
    for (const char* bad : {"\x80", "a\xC3", "\xE2\x82", "\xC0\xAF", "\xFF"}) {
        Owned s(bad);
        EXPECT_EQ(ruvo_string_utf8_length(s.s), SIZE_MAX) << bad;
    }
}

TEST(RuvoString, TrimAndCase) {
    Owned s("  x \r\n");
    ruvo_string_trim(s.s, " \r\n");
    EXPECT_EQ(s.str(), "x");
    Owned all("\r\n ");
    ruvo_string_trim(all.s, " \r\n");
    EXPECT_EQ(all.str(), "");
    // Only ASCII letters change case; the two bytes of the accented letter must pass through
    // untouched.
    Owned mixed("Zolt-bar 9\xC3\xA9");
    ruvo_string_to_upper_in_place(mixed.s);
    EXPECT_EQ(mixed.str(), "ZOLT-BAR 9\xC3\xA9");
}

TEST(RuvoString, Formatting) {
    RuvoString* s = ruvo_string_alloc();
    EXPECT_EQ(ruvo_string_printf(s, "%d", 42), 2);
    EXPECT_STREQ(ruvo_string_get_cstr(s), "42");
    // The result counts the appended part alone: "-ab-007" is 7 characters, although the string
    // now holds 9.
    EXPECT_EQ(ruvo_string_cat_printf(s, "-%s-%03u", "ab", 7u), 7);
    EXPECT_STREQ(ruvo_string_get_cstr(s), "42-ab-007");
    const std::string long_text(300, 'z');
    EXPECT_EQ(ruvo_string_printf(s, "%s!", long_text.c_str()), 301);
    EXPECT_EQ(ruvo_string_size(s), 301u);
    ruvo_string_free(s);

    // The pointer is printed as 16 zero-padded hex digits without a 0x prefix, so 16 ends in 10.
    RuvoString* made = ruvo_string_alloc_printf("%p", (void*)16);
    EXPECT_STREQ(ruvo_string_get_cstr(made), "0000000000000010");
    ruvo_string_free(made);
}

TEST(RuvoString, ComparisonAndPrefixes) {
    Owned a("Storage");
    Owned b("Stor");
    EXPECT_GT(ruvo_string_cmp(a.s, b.s), 0);
    EXPECT_LT(ruvo_string_cmp(b.s, a.s), 0);
    EXPECT_EQ(ruvo_string_cmp_str(a.s, "Storage"), 0);
    EXPECT_EQ(ruvo_string_cmpi_str(a.s, "sTORAGE"), 0);
    EXPECT_NE(ruvo_string_cmpi_str(a.s, "storag"), 0);
    EXPECT_TRUE(ruvo_string_equal_str(a.s, "Storage"));
    EXPECT_FALSE(ruvo_string_equal(a.s, b.s));
    EXPECT_TRUE(ruvo_string_start_with(a.s, b.s));
    EXPECT_FALSE(ruvo_string_start_with(b.s, a.s));
    EXPECT_TRUE(ruvo_string_start_with_str(a.s, "Sto"));
    EXPECT_TRUE(ruvo_string_end_with_str(a.s, "age"));
    // The suffix is longer than the string, which must give false.
    EXPECT_FALSE(ruvo_string_end_with_str(b.s, "Storage"));
    Owned same("Storage");
    EXPECT_EQ(ruvo_string_hash(a.s), ruvo_string_hash(same.s));
    EXPECT_NE(ruvo_string_hash(a.s), ruvo_string_hash(b.s));
}

TEST(RuvoString, ChangingContents) {
    Owned s("hello world");
    EXPECT_EQ(ruvo_string_replace_str(s.s, "world", "zolt", 0), 6u);
    EXPECT_EQ(s.str(), "hello zolt");
    // "hello" sits at 0, so a search from 1 misses it and leaves the text as it was.
    EXPECT_EQ(ruvo_string_replace_str(s.s, "hello", "x", 1), SIZE_MAX);
    ruvo_string_replace_at(s.s, 0, 5, "bye");
    EXPECT_EQ(s.str(), "bye zolt");
    ruvo_string_set_char(s.s, 0, 'B');
    EXPECT_EQ(ruvo_string_get_char(s.s, 0), 'B');
    ruvo_string_push_back(s.s, '!');
    ruvo_string_cat_str(s.s, "?");
    EXPECT_EQ(s.str(), "Bye zolt!?");

    Owned source("0123456789");
    ruvo_string_set_n(s.s, source.s, 2, 3);
    EXPECT_EQ(s.str(), "234");
    // Source and destination are the same string, and the count is cut from 5 to the 2 characters
    // left after index 8.
    ruvo_string_set_n(source.s, source.s, 8, 5);
    EXPECT_EQ(source.str(), "89");

    RuvoString* taken =
        ruvo_string_alloc_set_str("moved text that is longer than any inline buffer");
    ruvo_string_move(s.s, taken);
    EXPECT_EQ(s.str(), "moved text that is longer than any inline buffer");

    ruvo_string_reserve(s.s, 1000);
    ruvo_string_reset(s.s);
    EXPECT_TRUE(ruvo_string_empty(s.s));
    EXPECT_STREQ(ruvo_string_get_cstr(s.s), "");

    RuvoString* copy = ruvo_string_alloc_set(source.s);
    ruvo_string_cat(copy, source.s);
    EXPECT_STREQ(ruvo_string_get_cstr(copy), "8989");
    ruvo_string_set(copy, s.s);
    EXPECT_TRUE(ruvo_string_empty(copy));
    ruvo_string_free(copy);
}

TEST(RuvoStringDeath, PreconditionsCrashWithTheExpression) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(
        {
            RuvoString* s = ruvo_string_alloc_set_str("ab");
            ruvo_string_get_char(s, 2);
        },
        testing::ExitedWithCode(70),
        "index < string->string.size\\(\\)"
    );
    EXPECT_EXIT(ruvo_string_size(nullptr), testing::ExitedWithCode(70), "string");
}
