/*
 * Runs the path helpers over tables of inputs and expected texts. Output strings start out as
 * "old" or "keep", which tells a function that leaves its output unchanged from one that writes an
 * empty text. Separate death tests check that a null argument stops the program.
 */
#include "path/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Owns one RuvoString and frees it at the end of the scope. It must not be copied, since both
// copies would free the same string.
struct Str {
    RuvoString* s;
    explicit Str(const char* text = "") : s(ruvo_string_alloc_set_str(text)) {}
    ~Str() {
        ruvo_string_free(s);
    }
    std::string str() const {
        return ruvo_string_get_cstr(s);
    }
};

TEST(Path, FilenameNoExt) {
    const char* cases[][2] = {
        {"/ext/a/b.txt", "b"},
        {"/ext/a/b", "b"},
        {"/ext/a.d/b", "b"}, /* the dot lies before the name */
        {"b.tar.ths", "b.tar"},
        {"/ext/.hidden", ""},
        {"noslash", "noslash"},
        {"/ext/dir/", ""},
    };
    for (auto& c : cases) {
        Str out("old");
        path_extract_filename_no_ext(c[0], out.s);
        EXPECT_EQ(out.str(), c[1]) << c[0];
    }
}

TEST(Path, Filename) {
    // b.c.d loses only the part from its last dot on, and a path ending in a slash gives an empty
    // name.
    struct Case {
        const char* path;
        bool trim;
        const char* name;
    } cases[] = {
        {"/ext/a/b.txt", true, "b"},
        {"/ext/a/b.txt", false, "b.txt"},
        {"/ext/a/.profile", true, ".profile"}, /* a leading dot is no extension */
        {"/ext/a/b.c.d", true, "b.c"},
        {"b.txt", true, "b"},
        {"/top.txt", true, "old"}, /* the only slash at 0: name unchanged */
        {"/ext/a/", false, ""},
    };
    for (const Case& c : cases) {
        Str path(c.path), name("old");
        path_extract_filename(path.s, name.s, c.trim);
        EXPECT_EQ(name.str(), c.name) << c.path;
    }
}

TEST(Path, Extension) {
    // A max of 1 leaves room for the NUL alone, so .ths becomes the empty text, while a max of 8
    // keeps up to 7 characters.
    struct Case {
        const char* path;
        size_t max;
        const char* ext;
    } cases[] = {
        {"/ext/a.ths", 8, ".ths"},
        {"/ext/a.tar", 8, ".tar"},
        {"/ext/archive.longextension", 8, ".longex"},
        {"/ext/noext", 8, "keep"},
        {"/ext/a.d/noext", 8, "keep"},
        {"a.ths", 8, "keep"}, /* no slash: unchanged */
        {"/ext/a.", 8, "."},
        {"/ext/a.ths", 1, ""},
    };
    for (const Case& c : cases) {
        Str path(c.path);
        char ext[16] = "keep";
        path_extract_extension(path.s, ext, c.max);
        EXPECT_STREQ(ext, c.ext) << c.path;
    }
}

TEST(Path, Dirname) {
    // The third case passes through each step: trimming blanks gives /ext/a/b//, dropping the
    // slashes gives /ext/a/b, and the cut before the last slash gives /ext/a.
    const char* cases[][2] = {
        {"/ext/a/b.txt", "/ext/a"},
        {"/ext/a/b.txt/", "/ext/a"},
        {" \t/ext/a/b//\r\n", "/ext/a"},
        {"/ext", ""},
        {"/ext/", ""},
        {"name", "name"},
        {"", ""},
    };
    for (auto& c : cases) {
        Str out("old");
        path_extract_dirname(c[0], out.s);
        EXPECT_EQ(out.str(), c[1]) << c[0];
    }
}

TEST(Path, AppendAndConcat) {
    // In "//a//" the slashes go from both ends of the suffix, while in "a/b" the inner one stays.
    const char* cases[][3] = {
        {"/ext/", " /x/ ", "/ext/x"},
        {"/ext", "a/b", "/ext/a/b"},
        {"/ext//", "//a//", "/ext/a"},
        {" /ext \n", "\tname\r\n", "/ext/name"},
        {"/ext", "", "/ext/"},
        {"", "x", "/x"},
    };
    for (auto& c : cases) {
        Str path(c[0]);
        path_append(path.s, c[1]);
        EXPECT_EQ(path.str(), c[2]) << c[0] << " + " << c[1];
        Str out("old");
        // Must give the same text as path_append, with nothing left of "old".
        path_concat(c[0], c[1], out.s);
        EXPECT_EQ(out.str(), c[2]);
    }
}

TEST(PathDeathTest, NullArguments) {
    Str s;
    // gtest runs the statement in a child process and looks for the message in its error output.
    EXPECT_DEATH(path_append(s.s, nullptr), "ruvo_check failed");
    EXPECT_DEATH(path_extract_dirname(nullptr, s.s), "ruvo_check failed");
}

} // namespace
