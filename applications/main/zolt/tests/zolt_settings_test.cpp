/* The focus timer's settings file: contents in, configuration, Warn records and the exact bytes
 * written back out; written files also read by Python's json. */

#include "zolt_settings.h"

#include "log_lines.h"
#include "storage_test_service.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

using namespace storage_test;

namespace {

using Strings = std::vector<std::string>;

// The loader is given no path, so this has to be the one it uses itself, inside the folder that
// prepare_folder makes.
const char* const file_path = "/ext/apps_data/zolt/settings.json";

/* cJSON's formatted printer: one member a line, tab indentation, a tab after each colon. */
std::string formatted(const ZoltTimerConfig& c) {
    // Indexed by the mode's value, so the names must stand in the order of ZoltTimerMode.
    static const char* const modes[] = {"infinite", "simple", "interval"};
    auto b = [](bool v) { return v ? "true" : "false"; };
    // Compared byte for byte with the written file, so tabs, member order and the lack of a final
    // newline all count.
    return std::string("{\n\t\"version\":\t0,\n\t\"timer\":\t{\n") + "\t\t\"mode\":\t\"" +
           modes[c.mode] + "\",\n" + "\t\t\"time\":\t" + std::to_string(c.time_mn) + ",\n" +
           "\t\t\"work_time\":\t" + std::to_string(c.work_time_mn) + ",\n" +
           "\t\t\"rest_time\":\t" + std::to_string(c.rest_time_mn) + ",\n" +
           "\t\t\"cycle_count\":\t" + std::to_string(c.cycle_count) + ",\n" +
           "\t\t\"enable_autostart\":\t" + b(c.enable_autostart) + ",\n" +
           "\t\t\"enable_demo_mode\":\t" + b(c.enable_demo_mode) + "\n\t}\n}";
}

/* Python's reading: the members in file order with their values. */
std::string python_members(const std::string& host_file) {
    // The pairs hook turns each object into a list of [name, value] lists, which keeps the order
    // and any duplicate names that a dictionary would hide. If Python rejects the file, its
    // message is dropped and the output does not match.
    return command_output(
        "/usr/bin/python3 -c 'import json,sys; "
        "print(json.dumps(json.load(open(sys.argv[1]), object_pairs_hook=lambda p: [list(x) for x "
        "in p])))' " +
        host_file + " 2>/dev/null"
    );
}

// Spells out what json.dumps prints for those lists: a comma and a space between items, and
// lower-case true and false.
std::string python_expected(const ZoltTimerConfig& c) {
    static const char* const modes[] = {"infinite", "simple", "interval"};
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("[[\"version\", 0], [\"timer\", [[\"mode\", \"") + modes[c.mode] +
           "\"], [\"time\", " + std::to_string(c.time_mn) + "], [\"work_time\", " +
           std::to_string(c.work_time_mn) + "], [\"rest_time\", " +
           std::to_string(c.rest_time_mn) + "], [\"cycle_count\", " +
           std::to_string(c.cycle_count) + "], [\"enable_autostart\", " + b(c.enable_autostart) +
           "], [\"enable_demo_mode\", " + b(c.enable_demo_mode) + "]]]]";
}

/* A valid file in the members' order, with `timer_members` replacing the timer object's body. */
std::string file_with(const std::string& version, const std::string& timer_members) {
    // The version is inserted as raw text, so a case can give any JSON value.
    return "{\"version\": " + version + ", \"timer\": {" + timer_members + "}}";
}

// Valid throughout, with minutes on the 5-minute grid. Cases alter one member by searching for its
// exact text, so spacing and quotes here must match their search strings.
const std::string all_members =
    "\"mode\": \"simple\", \"time\": 25, \"work_time\": 30, \"rest_time\": 10, "
    "\"cycle_count\": 4, \"enable_autostart\": true, \"enable_demo_mode\": true";

// Starts from the defaults, so a field the change does not set, such as enable_intervals, keeps
// its default value.
ZoltTimerConfig with(std::function<void(ZoltTimerConfig&)> change) {
    ZoltTimerConfig config = zolt_timer_config_default;
    change(config);
    return config;
}

// The same values as all_members in configuration form; the two must be changed together.
const ZoltTimerConfig stored = with([](ZoltTimerConfig& c) {
    c.mode = ZoltTimerModeSimple;
    c.time_mn = 25;
    c.work_time_mn = 30;
    c.rest_time_mn = 10;
    c.cycle_count = 4;
    c.enable_autostart = true;
    c.enable_demo_mode = true;
});

std::string replace(std::string text, const std::string& from, const std::string& to) {
    // Changes the first match only. The opening quote matters: "time" in quotes finds the time
    // member and not work_time or rest_time. If nothing matches, the expectation records the text
    // and the replace call then throws, as its position is past the end.
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

struct Case {
    const char* name;
    // Only null or not null is looked at, so "x" just marks that a file exists and the bytes come
    // from content_text.
    const char* content; /* null: no file */
    std::string content_text;
    // False when the contents were refused and the defaults used; true even when single values had
    // to be adjusted.
    bool loaded;
    ZoltTimerConfig expected;
    // The complete list of records in order, so an extra warning fails the case as well.
    Strings warnings;
    bool rewritten; /* else the file keeps its bytes */
};

std::vector<Case> cases() {
    const ZoltTimerConfig defaults = zolt_timer_config_default;
    const Strings fallback = {"Loading default settings"};
    // Three outcomes are covered. Contents that differ only in letter case load silently and the
    // file stays as it was. Numbers outside the range or off the grid are corrected, with one
    // warning each, and the file is rewritten. A wrong version, a missing or mistyped member, an
    // unknown mode, broken JSON or too large a file discards everything in favour of the defaults,
    // which are then written.
    return {
        {"missing", nullptr, "", false, defaults, fallback, true},
        {"empty", "", "", false, defaults, fallback, true},
        {"valid", "x", file_with("0", all_members), true, stored, {}, false},
        {"mode in capitals",
         "x",
         file_with("0", replace(all_members, "\"simple\"", "\"INTERVAL\"")),
         true,
         with([&](ZoltTimerConfig& c) {
             // Replaces the defaults that the helper filled in, so the case differs from the
             // stored values in one field.
             c = stored;
             c.mode = ZoltTimerModeInterval;
         }),
         {},
         false},
        {"keys in other case",
         "x",
         "{\"Version\": 0, \"TIMER\": {" + replace(all_members, "\"time\"", "\"Time\"") + "}}",
         true,
         stored,
         {},
         false},
        {"version 1", "x", file_with("1", all_members), false, defaults, fallback, true},
        {"cycle count as text",
         "x",
         file_with("0", replace(all_members, "\"cycle_count\": 4", "\"cycle_count\": \"3\"")),
         false,
         defaults,
         fallback,
         true},
        {"no demo mode",
         "x",
         file_with("0", replace(all_members, ", \"enable_demo_mode\": true", "")),
         false,
         defaults,
         fallback,
         true},
        {"unknown mode",
         "x",
         file_with("0", replace(all_members, "\"simple\"", "\"pomodoro\"")),
         false,
         defaults,
         fallback,
         true},
        {"not json", "x", "{\"version\": 0, \"timer\": {", false, defaults, fallback, true},
        {"time 7",
         "x",
         file_with("0", replace(all_members, "\"time\": 25", "\"time\": 7")),
         true,
         with([&](ZoltTimerConfig& c) {
             c = stored;
             // 7 is inside the range but off the grid, and goes down to the multiple below: 7 - 7
             // % 5 = 5.
             c.time_mn = 5;
         }),
         {"Setting time out of range: 7, using 5"},
         true},
        {"cycles 0",
         "x",
         file_with("0", replace(all_members, "\"cycle_count\": 4", "\"cycle_count\": 0")),
         true,
         with([&](ZoltTimerConfig& c) {
             c = stored;
             // 0 is below the range and is raised to the minimum of 2; the other members keep the
             // file's values.
             c.cycle_count = 2;
         }),
         {"Setting cycle_count out of range: 0, using 2"},
         true},
        {"every length out of range",
         "x",
         file_with(
             "0",
             "\"mode\": \"interval\", \"time\": 2000, \"work_time\": 0, \"rest_time\": -5, "
             "\"cycle_count\": 99, \"enable_autostart\": false, \"enable_demo_mode\": false"
         ),
         true,
         with([](ZoltTimerConfig& c) {
             // Too large values drop to the maximum, 2000 to 1440 and 99 to 35, while 0 and -5
             // rise to 5. The mode and both switches are not set here, so the case also relies on
             // the defaults being interval mode with the switches off.
             c.time_mn = 1440;
             c.work_time_mn = 5;
             c.rest_time_mn = 5;
             c.cycle_count = 35;
         }),
         {"Setting time out of range: 2000, using 1440", "Setting work_time out of range: 0, using 5",
          "Setting rest_time out of range: -5, using 5",
          "Setting cycle_count out of range: 99, using 35"},
         true},
        {"off the step grid",
         "x",
         file_with("0", replace(all_members, "\"work_time\": 30", "\"work_time\": 479")),
         true,
         with([&](ZoltTimerConfig& c) {
             c = stored;
             // Rounding goes down, 479 - 479 % 5 = 475, although 480 is nearer and still within
             // the range.
             c.work_time_mn = 475;
         }),
         {"Setting work_time out of range: 479, using 475"},
         true},
        /* A valid object padded past the size the loader accepts. */
        {"5 KiB",
         "x",
         file_with("0", all_members) + std::string(5120 - file_with("0", all_members).size(), ' '),
         false,
         defaults,
         fallback,
         true},
    };
}

// Compares field by field, so a failure names the member that differs.
void expect_config(const ZoltTimerConfig& actual, const ZoltTimerConfig& expected) {
    EXPECT_EQ(actual.mode, expected.mode);
    EXPECT_EQ(actual.time_mn, expected.time_mn);
    EXPECT_EQ(actual.work_time_mn, expected.work_time_mn);
    EXPECT_EQ(actual.rest_time_mn, expected.rest_time_mn);
    EXPECT_EQ(actual.cycle_count, expected.cycle_count);
    // This field has no member in the file, yet it must still come out with the default value.
    EXPECT_EQ(actual.enable_intervals, expected.enable_intervals);
    EXPECT_EQ(actual.enable_autostart, expected.enable_autostart);
    EXPECT_EQ(actual.enable_demo_mode, expected.enable_demo_mode);
}

void prepare_folder() {
    reset_ext();
    run([] {
        // The parent comes first, as the second folder is made inside it. A failed assertion
        // leaves only this lambda, not the test that called it.
        ASSERT_EQ(storage_common_mkdir("/ext/apps_data"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir("/ext/apps_data/zolt"), FSE_OK);
    });
}

TEST(ZoltSettings, FileContentsTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so a file rewritten by the case before cannot be
        // read by this one.
        prepare_folder();
        if (c.content)
            put(file_path, c.content_text);
        // Made before the load and anew for each case, so it holds the records of this load alone.
        LogLines log("Zolt");
        ZoltSettings settings = {};
        bool loaded = false;
        run_as("zolt", [&] {
            loaded = zolt_settings_load_or_default(&settings, &zolt_timer_config_default);
        });
        EXPECT_EQ(loaded, c.loaded);
        expect_config(settings.timer_config, c.expected);
        EXPECT_EQ(log.get(), c.warnings);
        // Read after the load, because loading may itself write the file.
        const std::string after = get(file_path);
        if (c.rewritten) {
            EXPECT_EQ(after, formatted(c.expected));
            // A second opinion on the written bytes: they must also parse as JSON outside the code
            // under test, with the same members in the same order.
            EXPECT_EQ(python_members(host_path(file_path)), python_expected(c.expected));
        } else {
            EXPECT_EQ(after, c.content_text);
        }
    }
}

TEST(ZoltSettings, SaveWritesTheModeInLowerCaseAndLoadsBack) {
    prepare_folder();
    // Mixed case in the input shows that the lower-case name in the saved file comes from the
    // saving code and is not copied through.
    put(file_path, file_with("0", replace(all_members, "\"simple\"", "\"InFiNiTe\"")));
    ZoltSettings settings = {};
    ZoltSettings again = {};
    bool saved = false;
    bool loaded = false;
    run_as("zolt", [&] {
        // If this fails, the lambda ends early and both flags stay false, so the expectations
        // after it fail too.
        ASSERT_TRUE(zolt_settings_load(&settings));
        saved = zolt_settings_save(&settings);
        loaded = zolt_settings_load(&again);
    });
    EXPECT_TRUE(saved);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(settings.timer_config.mode, ZoltTimerModeInfinite);
    const ZoltTimerConfig expected = with([](ZoltTimerConfig& c) {
        c = stored;
        c.mode = ZoltTimerModeInfinite;
    });
    // The whole file is compared, so the mode's spelling is checked and the other members must
    // survive the round trip.
    EXPECT_EQ(get(file_path), formatted(expected));
    EXPECT_EQ(again.timer_config.mode, ZoltTimerModeInfinite);
    EXPECT_EQ(again.timer_config.cycle_count, 4u);
}

TEST(ZoltSettings, ADefaultFileReadsBackUnchanged) {
    prepare_folder();
    ZoltSettings first = {};
    ZoltSettings second = {};
    LogLines log("Zolt");
    run_as("zolt", [&] {
        // With no file present this returns false and writes the defaults; the next call must then
        // return true from that very file.
        EXPECT_FALSE(zolt_settings_load_or_default(&first, &zolt_timer_config_default));
        EXPECT_TRUE(zolt_settings_load_or_default(&second, &zolt_timer_config_default));
    });
    expect_config(second.timer_config, zolt_timer_config_default);
    // One record in all: the first load reports the fallback, and the second has nothing to
    // correct.
    EXPECT_EQ(log.get(), Strings{"Loading default settings"});
}

} // namespace
