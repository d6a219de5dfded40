/* JSON settings files over the storage service; written files checked with Python's json. */

#include "storage_test_service.h"

#include <settings/json_config.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

extern char** environ;

using namespace storage_test;

namespace {

/* The file parsed by Python and printed back compactly with sorted keys. */
std::string python_view(const std::string& volume_path) {
    std::string command =
        "/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), "
        "sort_keys=True))' " +
        host_path(volume_path) + " 2>/dev/null";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p))
        out += buf;
    if (p)
        pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class JsonConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_ext();
    }
};

TEST_F(JsonConfigTest, EdgeCasesTable) {
    struct Case {
        const char* name;
        const char* content; /* null: no file */
        const char* key;
        bool with_default;
        JsonConfigStatus status;
        float value;
        const char* file_after; /* Python's view, "" for unchanged-or-empty checks */
    };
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
        run([] { storage_simply_remove("/ext/c.json"); });
        if (c.content)
            put("/ext/c.json", c.content);
        JsonConfigStatus status = JsonConfigStatusError;
        float value = 7.0f;
        run([&] {
            float def = 1.0f;
            status = json_config_read_single_number(
                "/ext/c.json", c.key, &value, c.with_default ? &def : nullptr
            );
        });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        EXPECT_EQ(python_view("/ext/c.json"), c.file_after) << c.name;
    }
}

TEST_F(JsonConfigTest, NestingDeeperThanTheBoundIsAnUnreadableFile) {
    /* 33 levels (the object and 32 arrays) and 10,000: the default, and the file rewritten; 32
     * levels still read. */
    const std::string deep33 =
        "{\"volume\": 0.25, \"x\": " + std::string(32, '[') + std::string(32, ']') + "}";
    const std::string deep10000 = std::string(10000, '[') + std::string(10000, ']');
    const std::string deep32 =
        "{\"volume\": 0.25, \"x\": " + std::string(31, '[') + std::string(31, ']') + "}";
    struct Case {
        const std::string* content;
        JsonConfigStatus status;
        float value;
        bool rewritten;
    };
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
    const std::string text = get("/ext/b.json");
    EXPECT_EQ(text, "{\n\t\"mode\":\t\"x\",\n\t\"brightness\":\t255\n}");
    run([] {
        JsonConfig* config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, "/ext/b.json"), JsonConfigStatusOk);
        int32_t v = 0;
        EXPECT_EQ(json_config_read_int(config, "BRIGHTNESS", &v, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(v, 255);
        RuvoString* s = ruvo_string_alloc();
        EXPECT_EQ(json_config_read_str(config, "mode", s, nullptr), JsonConfigStatusOk);
        EXPECT_STREQ(ruvo_string_get_cstr(s), "x");
        ruvo_string_free(s);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    });
}

TEST_F(JsonConfigTest, DataPathAndReadOnlyVolume) {
    int32_t v = 0;
    run_as("audio", [&] {
        int32_t def = 4;
        EXPECT_EQ(
            json_config_read_single_int("/data/audio.json", "volume", &v, &def),
            JsonConfigStatusMissing
        );
        EXPECT_EQ(json_config_write_single_int("/bkp/x.json", "a", 1), JsonConfigStatusError);
        int32_t got = 0;
        EXPECT_EQ(
            json_config_read_single_int("/bkp/x.json", "a", &got, &def), JsonConfigStatusError
        );
        EXPECT_EQ(got, 4);
    });
    EXPECT_EQ(v, 4);
    EXPECT_EQ(python_view("/ext/apps_data/audio/audio.json"), "{\"volume\": 4}");
}

/* The text of save `n`: long enough that a save takes a while, and checkable whole. */
std::string kill_text(unsigned n) {
    return std::string(16000, (char)('a' + n % 26)) + "#" + std::to_string(n);
}

bool is_kill_text(const std::string& text) {
    const size_t mark = text.find('#');
    if (mark != 16000 || mark + 1 >= text.size())
        return false;
    const unsigned n = (unsigned)strtoul(text.c_str() + mark + 1, nullptr, 10);
    return text == kill_text(n);
}

/* The writer the next test starts and kills: saves in a loop over the medium's files. */
TEST(JsonConfigKilledWriter, DISABLED_SavesInALoop) {
    const char* ready = getenv("ZOLT_TEST_READY_FD");
    const char* start = getenv("ZOLT_TEST_FIRST_SAVE");
    if (!ready || !start)
        GTEST_SKIP() << "started by SettingsSurviveAKillAtAnyMoment";
    run([&] {
        unsigned n = (unsigned)atoi(start);
        for (unsigned i = 0; i < 5000; i++, n++) {
            json_config_write_single_str("/ext/k.json", "text", kill_text(n).c_str());
            if (i == 0)
                (void)!write(atoi(ready), "r", 1);
        }
    });
}

TEST_F(JsonConfigTest, SettingsSurviveAKillAtAnyMoment) {
    run([] {
        ASSERT_EQ(
            json_config_write_single_str("/ext/k.json", "text", kill_text(0).c_str()),
            JsonConfigStatusOk
        );
    });
    std::mt19937 random(37);
    unsigned next = 1;
    for (int round = 0; round < 100; round++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const std::string medium_env = "ZOLT_TEST_SHARED_MEDIUM=" + medium().dir;
        const std::string ready_env = "ZOLT_TEST_READY_FD=" + std::to_string(ready[1]);
        const std::string first_env = "ZOLT_TEST_FIRST_SAVE=" + std::to_string(next);
        std::vector<char*> env;
        for (char** e = environ; *e; e++)
            env.push_back(*e);
        env.push_back((char*)medium_env.c_str());
        env.push_back((char*)ready_env.c_str());
        env.push_back((char*)first_env.c_str());
        env.push_back(nullptr);
        char filter[] = "--gtest_filter=JsonConfigKilledWriter.DISABLED_SavesInALoop";
        char disabled[] = "--gtest_also_run_disabled_tests";
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter, disabled, nullptr};
        pid_t child = -1;
        ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, env.data()), 0);
        close(ready[1]);
        /* the first save of this writer is complete: kill it somewhere in the following ones */
        pollfd wait_ready = {ready[0], POLLIN, 0};
        const bool started = poll(&wait_ready, 1, 60000) == 1;
        close(ready[0]);
        if (started)
            usleep(std::uniform_int_distribution<unsigned>(0, 40000)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(started) << "the writer never saved";
        next += 5000;

        std::string text;
        JsonConfigStatus status_open = JsonConfigStatusError, status_read = JsonConfigStatusError;
        run([&] {
            JsonConfig* config = json_config_alloc();
            status_open = json_config_open(config, "/ext/k.json");
            RuvoString* value = ruvo_string_alloc();
            status_read = json_config_read_str(config, "text", value, nullptr);
            text = ruvo_string_get_cstr(value);
            ruvo_string_free(value);
            json_config_free(config);
        });
        ASSERT_EQ(status_open, JsonConfigStatusOk) << "after kill " << round;
        ASSERT_EQ(status_read, JsonConfigStatusOk) << "after kill " << round;
        ASSERT_TRUE(is_kill_text(text)) << "after kill " << round << ": " << text.size() << " bytes";
    }
}

} // namespace
