/* JSON settings files over the storage service; written files checked with Python's json. */

#include "storage_test_service.h"

#include <settings/json_config.h>

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace storage_test;

namespace {

/* The file opened again: its status and the reads of "number" and "counter" (no defaults). */
struct Reopened {
    // Every status starts as Error, so a session that stops before a read can't pass for one that
    // found the value.
    JsonConfigStatus open = JsonConfigStatusError;
    JsonConfigStatus number = JsonConfigStatusError;
    JsonConfigStatus counter = JsonConfigStatusError;
    int32_t number_value = 0;
    int32_t counter_value = 0;
};

// Opens the file in a config of its own, so what it reports comes from storage and not from the
// tree of the session before. Both reads pass a null default: a missing key stays missing, is not
// added to the file, and leaves its value at 0.
Reopened reopen(const char* path) {
    Reopened r;
    run([&] {
        JsonConfig* config = json_config_alloc();
        r.open = json_config_open(config, path);
        r.number = json_config_read_int(config, "number", &r.number_value, nullptr);
        r.counter = json_config_read_int(config, "counter", &r.counter_value, nullptr);
        json_config_free(config);
    });
    return r;
}

// The fixture's SetUp runs before each test, so the fixed names under /ext used below don't meet
// files of an earlier test.
class JsonConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_ext();
    }
};

// Each row is one json_config_read_single_number call, which opens, reads and saves by itself. A
// default that had to be used is still reported as Missing, not Ok, and is stored in the file.
TEST_F(JsonConfigTest, EdgeCasesTable) {
    struct Case {
        const char* name;
        const char* content; /* null: no file */
        const char* key;
        // True passes a pointer to 1.0f, false passes null; only a row with a default may change
        // the file.
        bool with_default;
        JsonConfigStatus status;
        // 7 means the caller's variable was left alone, 1 that the default was handed out, and 0.5
        // that the file's own number was read.
        float value;
        const char* file_after; /* Python's view, "" for unchanged-or-empty checks */
    };
    // In "other case" the key "volume" finds "Volume": the read gives 0.5 with Ok and the file
    // keeps its spelling. An array at the top has no members to look up, so it stays as it is
    // without a default, while with one it gives way to a new object holding only that default.
    const std::vector<Case> cases = {
        {"missing file", nullptr, "volume", true, JsonConfigStatusMissing, 1.0f, "{\"volume\": 1}"},
        {"lone brace", "{", "volume", true, JsonConfigStatusMissing, 1.0f, "{\"volume\": 1}"},
        {"wrong type",
         "{\"volume\": \"loud\", \"x\": 2}",
         "volume",
         true,
         JsonConfigStatusMissing,
         1.0f,
         "{\"volume\": 1, \"x\": 2}"},
        {"other case",
         "{\"Volume\": 0.5}",
         "volume",
         true,
         JsonConfigStatusOk,
         0.5f,
         "{\"Volume\": 0.5}"},
        {"no default", "{\"x\": 2}", "volume", false, JsonConfigStatusMissing, 7.0f, "{\"x\": 2}"},
        {"not an object", "[1, 2]", "volume", false, JsonConfigStatusMissing, 7.0f, "[1, 2]"},
        {"not an object, default",
         "[1, 2]",
         "volume",
         true,
         JsonConfigStatusMissing,
         1.0f,
         "{\"volume\": 1}"},
    };
    for (const Case& c : cases) {
        // Removed first, so a row with null content finds no file wherever it stands in the table.
        run([] { storage_simply_remove("/ext/c.json"); });
        if (c.content)
            put("/ext/c.json", c.content);
        JsonConfigStatus status = JsonConfigStatusError;
        // 7 is neither the default nor a number in any row's file, so a value that was not written
        // shows up as 7.
        float value = 7.0f;
        run([&] {
            float def = 1.0f;
            status = json_config_read_single_number(
                "/ext/c.json", c.key, &value, c.with_default ? &def : nullptr
            );
        });
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the row's name
        // tells which one failed.
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        EXPECT_EQ(python_view("/ext/c.json"), c.file_after) << c.name;
    }
}

TEST_F(JsonConfigTest, TheFileAndTheNewFileAResetLeftBesideIt) {
    /* What the file and the new file a cut save left beside it hold (null: absent): the open takes
     * the file when it is whole, else a whole new file, else starts empty. Whatever they held, the
     * written-back file loads again with the number read and the one written, and nothing is left
     * beside it. */
    const char* whole = "{\"number\": 1}";
    // The three texts hold 1, 2 and 3, so the number read tells which file the open took. A 3 must
    // never come back, because its text lacks the closing brace.
    const char* fresh = "{\"number\": 2}";
    const char* cut = "{\"number\": 3";
    struct Case {
        const char* name;
        const char* file;
        const char* new_file;
        // The status of the open itself, not of the read that follows: Missing means that the
        // config started empty.
        JsonConfigStatus status;
        int32_t number;
    };
    // With both files whole the number is 1, so the file wins over the new one. With the file cut
    // or empty it is 2, from the new file. With neither usable it is 7, the default given to the
    // read.
    const Case cases[] = {
        {"neither", nullptr, nullptr, JsonConfigStatusMissing, 7},
        {"the file alone", whole, nullptr, JsonConfigStatusOk, 1},
        {"a cut file alone", cut, nullptr, JsonConfigStatusMissing, 7},
        {"the new file alone", nullptr, fresh, JsonConfigStatusOk, 2},
        {"a cut new file alone", nullptr, cut, JsonConfigStatusMissing, 7},
        {"both whole", whole, fresh, JsonConfigStatusOk, 1},
        {"a cut file, a whole new file", cut, fresh, JsonConfigStatusOk, 2},
        {"an empty file, a whole new file", "", fresh, JsonConfigStatusOk, 2},
        {"a whole file, a cut new file", whole, cut, JsonConfigStatusOk, 1},
        {"both cut", cut, cut, JsonConfigStatusMissing, 7},
    };
    for (const Case& c : cases) {
        // Both names have to go: the row before left a saved c.json, which would otherwise stand
        // in for a row whose file is null.
        run([] {
            storage_simply_remove("/ext/c.json");
            storage_simply_remove("/ext/c.json.new");
        });
        if (c.file)
            put("/ext/c.json", c.file);
        if (c.new_file)
            put("/ext/c.json.new", c.new_file);
        JsonConfigStatus status = JsonConfigStatusError, saved = JsonConfigStatusError;
        int32_t number = 0;
        run([&] {
            JsonConfig* config = json_config_alloc();
            status = json_config_open(config, "/ext/c.json");
            // The default is also put into the config when the key is missing. That is why the
            // reopen below, which passes no default, can find 7.
            int32_t def = 7;
            json_config_read_int(config, "number", &number, &def);
            // Gives each row something to save, also those where "number" was found and no default
            // was added.
            json_config_write_int(config, "counter", 41);
            // The save happens on free, so its outcome is known only from this return value.
            saved = json_config_free(config);
        });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(number, c.number) << c.name;
        EXPECT_EQ(saved, JsonConfigStatusOk) << c.name;

        const Reopened again = reopen("/ext/c.json");
        EXPECT_EQ(again.open, JsonConfigStatusOk) << c.name;
        EXPECT_EQ(again.number, JsonConfigStatusOk) << c.name;
        // The same number has to come back from the saved file: 2 in the row with only the new
        // file shows that its content was carried over into c.json.
        EXPECT_EQ(again.number_value, c.number) << c.name;
        EXPECT_EQ(again.counter, JsonConfigStatusOk) << c.name;
        EXPECT_EQ(again.counter_value, 41) << c.name;
        EXPECT_FALSE(std::filesystem::exists(host_path("/ext/c.json.new"))) << c.name;
    }
}

TEST_F(JsonConfigTest, ANumberBeyondTheDoubleRangeReadsTheSameAfterTheWriteBack) {
    /* cJSON parses it as infinity and prints that as null: unbounded, the file written back
     * gave the defaults on the next open. */
    struct Case {
        const char* number;
        // The float keeps the infinity, while the integer read of the same text is held to the
        // nearest end of the int32_t range.
        float ratio;
        int32_t whole;
    };
    // A double ends near 1.8e308, so both texts lie outside it; the second also covers the minus
    // sign and a capital E.
    const Case cases[] = {
        {"1e400", INFINITY, INT32_MAX},
        {"-1E999", -INFINITY, INT32_MIN},
    };
    for (const Case& c : cases) {
        put("/ext/n.json",
            std::string("{\"ratio\": ") + c.number + ", \"number\": " + c.number + "}");
        // The file is put once, before this loop. Session 0 reads the text above, and session 1
        // reads what session 0 wrote back, so a number lost in printing would show there.
        for (int session = 0; session < 2; session++) {
            JsonConfigStatus read_ratio = JsonConfigStatusError, read_number = JsonConfigStatusError;
            float ratio = 0;
            int32_t number = 0;
            run([&] {
                JsonConfig* config = json_config_alloc();
                json_config_open(config, "/ext/n.json");
                // The defaults 0.5 and 7 differ from the expected results, so falling back to them
                // can't look like a successful read.
                float ratio_default = 0.5f;
                int32_t number_default = 7;
                read_ratio = json_config_read_number(config, "ratio", &ratio, &ratio_default);
                read_number = json_config_read_int(config, "number", &number, &number_default);
                // A new value in each session, 0 and then 1, so both sessions have a change to
                // write.
                json_config_write_int(config, "counter", session);
                EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
            });
            EXPECT_EQ(read_ratio, JsonConfigStatusOk) << c.number << " session " << session;
            // Infinities of the same sign compare equal, so no tolerance is needed here.
            EXPECT_EQ(ratio, c.ratio) << c.number << " session " << session;
            EXPECT_EQ(read_number, JsonConfigStatusOk) << c.number << " session " << session;
            EXPECT_EQ(number, c.whole) << c.number << " session " << session;
        }
    }
}

TEST_F(JsonConfigTest, AFileThatLoadedIsWrittenBackAsOneThatLoadsAgain) {
    /* About 10 KiB that print formatted to some 80 KiB (a tab per level on each member), beyond
     * the 64 KiB an open reads: written back compact. 11 KiB of control bytes in a string print
     * compact as 66 KiB: not written back, the file stays as it was. */
    std::string members;
    // Each member is four characters and all but the first have a comma before them: 2000 * 5 - 1
    // = 9999 bytes. The keys are all empty, and such repeated keys must survive the load too.
    for (int i = 0; i < 2000; i++)
        members += i ? ",\"\":0" : "\"\":0";
    // The outer object, 30 arrays and the inner object make 32 levels, the deepest that still
    // loads. Printed formatted, each of the 2000 members then takes 32 tabs and 7 more bytes,
    // about 78,000 in all, against a limit of 65,536.
    const std::string nested = "{\"number\": 12, \"x\": " + std::string(30, '[') + "{" + members +
                               "}" + std::string(30, ']') + "}";
    const std::string controls = "{\"number\": 12, \"x\": \"" + std::string(11000, '\x01') + "\"}";
    struct Case {
        const std::string* text;
        JsonConfigStatus saved;
        bool counter;
    };
    const Case cases[] = {
        {&nested, JsonConfigStatusOk, true},
        {&controls, JsonConfigStatusError, false},
    };
    for (const Case& c : cases) {
        put("/ext/g.json", *c.text);
        // The saved status starts as Ok because the second row expects Error: starting from Error,
        // that row would pass without a save.
        JsonConfigStatus opened = JsonConfigStatusError, saved = JsonConfigStatusOk;
        run([&] {
            JsonConfig* config = json_config_alloc();
            opened = json_config_open(config, "/ext/g.json");
            json_config_write_int(config, "counter", 5);
            saved = json_config_free(config);
        });
        EXPECT_EQ(opened, JsonConfigStatusOk) << c.text->size();
        EXPECT_EQ(saved, c.saved) << c.text->size();
        // A refused save must not touch the file, so it is compared byte for byte with what was
        // put.
        if (!c.counter) {
            EXPECT_EQ(get("/ext/g.json"), *c.text);
        }

        const Reopened again = reopen("/ext/g.json");
        EXPECT_EQ(again.open, JsonConfigStatusOk) << c.text->size();
        EXPECT_EQ(again.number, JsonConfigStatusOk) << c.text->size();
        EXPECT_EQ(again.number_value, 12) << c.text->size();
        // After the refused save the counter is Missing although the write was made: it reached
        // only the tree in memory. The old number 12 still reads.
        EXPECT_EQ(again.counter, c.counter ? JsonConfigStatusOk : JsonConfigStatusMissing)
            << c.text->size();
        if (c.counter) {
            EXPECT_EQ(again.counter_value, 5) << c.text->size();
        }
    }
}

TEST_F(JsonConfigTest, NestingDeeperThanTheBoundIsAnUnreadableFile) {
    /* 33 levels (the object and 32 arrays) and 10,000: the default, and the file rewritten; 32
     * levels still read. */
    const std::string deep33 =
        "{\"volume\": 0.25, \"x\": " + std::string(32, '[') + std::string(32, ']') + "}";
    // Holds no object and so no "volume": even a full parse would give the default. The row shows
    // that the read comes back from such depth and replaces the file.
    const std::string deep10000 = std::string(10000, '[') + std::string(10000, ']');
    // One array less than deep33: the object and 31 arrays are exactly 32 levels.
    const std::string deep32 =
        "{\"volume\": 0.25, \"x\": " + std::string(31, '[') + std::string(31, ']') + "}";
    struct Case {
        const std::string* content;
        JsonConfigStatus status;
        float value;
        bool rewritten;
    };
    // 0.25 is exact in a float and differs from the default 1, so the value shows whether the file
    // was parsed or given up.
    const Case cases[] = {
        {&deep33, JsonConfigStatusMissing, 1.0f, true},
        {&deep10000, JsonConfigStatusMissing, 1.0f, true},
        {&deep32, JsonConfigStatusOk, 0.25f, false},
    };
    for (const Case& c : cases) {
        run([] { storage_simply_remove("/ext/c.json"); });
        put("/ext/c.json", *c.content);
        JsonConfigStatus status = JsonConfigStatusError;
        float value = 7.0f;
        run([&] {
            float def = 1.0f;
            status = json_config_read_single_number("/ext/c.json", "volume", &value, &def);
        });
        EXPECT_EQ(status, c.status) << c.content->size();
        EXPECT_EQ(value, c.value) << c.content->size();
        // For a file given up as unreadable the whole content goes, not just the deep part: "x" is
        // absent afterwards as well.
        if (c.rewritten) {
            EXPECT_EQ(python_view("/ext/c.json"), "{\"volume\": 1}") << c.content->size();
        }
    }
}

TEST_F(JsonConfigTest, WriteReplacesUnderTheNewNameAtTheEnd) {
    put("/ext/b.json", "{\"Brightness\": 3, \"mode\": \"x\"}");
    run([] {
        EXPECT_EQ(
            json_config_write_single_int("/ext/b.json", "brightness", 255), JsonConfigStatusOk
        );
    });
    // Compared as raw text, since both the order and the layout count: the old "Brightness" is
    // gone, "mode" moved up, and the new spelling stands last.
    const std::string text = get("/ext/b.json");
    EXPECT_EQ(text, "{\n\t\"mode\":\t\"x\",\n\t\"brightness\":\t255\n}");
    run([] {
        JsonConfig* config = json_config_alloc();
        // ASSERT returns from the lambda only; the test function itself goes on after run().
        ASSERT_EQ(json_config_open(config, "/ext/b.json"), JsonConfigStatusOk);
        int32_t v = 0;
        // A third spelling finds the key, so the case is ignored on reads as it was on the write
        // above.
        EXPECT_EQ(json_config_read_int(config, "BRIGHTNESS", &v, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(v, 255);
        // The caller owns the string: the config fills it, and it is freed here apart from the
        // config.
        RuvoString* s = ruvo_string_alloc();
        EXPECT_EQ(json_config_read_str(config, "mode", s, nullptr), JsonConfigStatusOk);
        EXPECT_STREQ(ruvo_string_get_cstr(s), "x");
        ruvo_string_free(s);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    });
}

TEST_F(JsonConfigTest, AWriteOverAKeyTheFileHoldsTwiceIsWhatTheNextReadFinds) {
    /* Python keeps the last of two equal keys; the settings read the first: after a write both
     * agree on the new value, and no older copy is left in the file. */
    put("/ext/d.json", "{\"name\": 3, \"x\": 1, \"NAME\": 4}");
    run([] {
        // The name matches both "name" and "NAME", so both members are taken out before the 9 is
        // added once at the end.
        EXPECT_EQ(json_config_write_single_int("/ext/d.json", "name", 9), JsonConfigStatusOk);
        int32_t v = 0;
        EXPECT_EQ(json_config_read_single_int("/ext/d.json", "Name", &v, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(v, 9);
    });
    EXPECT_EQ(get("/ext/d.json"), "{\n\t\"x\":\t1,\n\t\"name\":\t9\n}");
}

TEST_F(JsonConfigTest, DataPathAndReadOnlyVolume) {
    int32_t v = 0;
    // The app's name decides where /data leads: for "audio" the file is found below under
    // /ext/apps_data/audio.
    run_as("audio", [&] {
        int32_t def = 4;
        EXPECT_EQ(
            json_config_read_single_int("/data/audio.json", "volume", &v, &def),
            JsonConfigStatusMissing
        );
        EXPECT_EQ(json_config_write_single_int("/bkp/x.json", "a", 1), JsonConfigStatusError);
        int32_t got = 0;
        // Here the status is Error and not Missing, yet the default is still handed out, so a
        // caller that ignores the status has a usable 4.
        EXPECT_EQ(
            json_config_read_single_int("/bkp/x.json", "a", &got, &def), JsonConfigStatusError
        );
        EXPECT_EQ(got, 4);
    });
    EXPECT_EQ(v, 4);
    // The default 4 was stored as well as returned, which the Missing status alone doesn't tell.
    EXPECT_EQ(python_view("/ext/apps_data/audio/audio.json"), "{\"volume\": 4}");
}

TEST_F(JsonConfigTest, ADefaultReadFromAFileThatCannotBeOpenedIsGivenBack) {
    run_as("sntp", [&] {
        JsonConfig* config = json_config_alloc();
        /* The backup volume refuses writers: the open fails and leaves no tree. */
        EXPECT_EQ(json_config_open(config, "/bkp/none.json"), JsonConfigStatusError);
        RuvoString* value = ruvo_string_alloc();
        // With no tree to search or add to, the read still copies the default into the caller's
        // string and reports Missing.
        EXPECT_EQ(json_config_read_str(config, "server", value, "udp://time.test:123"),
                  JsonConfigStatusMissing);
        EXPECT_STREQ(ruvo_string_get_cstr(value), "udp://time.test:123");
        int32_t number = 0;
        int32_t fallback = 7;
        EXPECT_EQ(json_config_read_int(config, "period", &number, &fallback), JsonConfigStatusMissing);
        EXPECT_EQ(number, 7);
        // The failed open shows again at the end: the defaults read above were never stored, and
        // free says so.
        EXPECT_EQ(json_config_free(config), JsonConfigStatusError);
        ruvo_string_free(value);
    });
}

} // namespace
