/* A settings file saved again and again by a writer in a child process, killed at random
 * moments: after each kill the file loads whole, the old or the new content. */

#include "storage_test_service.h"

#include <settings/json_config.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

extern char** environ;

using namespace storage_test;

namespace {

class JsonConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_ext();
    }
};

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
        ASSERT_TRUE(is_kill_text(text))
            << "after kill " << round << ": " << text.size() << " bytes";
    }
}

} // namespace
