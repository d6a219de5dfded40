/* The loader on manual time over the test applications' tables. Every test runs in a process of
 * its own, so each starts the loader (and its hooks) afresh. */

#include "loader_test_harness.h"

#include <ruvo_hal_power.h>

using namespace loader_test;

namespace {

// Every case gets a running loader and starts with an empty trace and an empty event list.
class LoaderTest : public ::testing::Test {
  protected:
    // The start hooks write to the same trace as the applications. Left there, their lines would
    // end the first wait for a non-empty trace before the application had noted anything, and
    // would break the exact comparisons.
    void SetUp() override {
        start_loader();
        test_apps::trace_take();
        events_take();
    }
};

// An application is found by its appid or by its display name, case included: "custom" and
// "Custom" reach the same row, while "CUSTOM" matches neither and is reported as unknown.
TEST_F(LoaderTest, NamesAndAppidsFindTheirRowsExactly) {
    struct Case {
        const char* name;
        LoaderStatus status;
        std::string text;
        std::string started; /* the application's own note, empty when none starts */
    };
    const std::vector<Case> cases = {
        {"custom", LoaderStatusOk, "App started", "start custom thread=Custom id=custom args=none"},
        {"Custom", LoaderStatusOk, "App started", "start custom thread=Custom id=custom args=none"},
        {"Software Power Off", LoaderStatusOk, "App started",
         "start soft_off thread=Software Power Off id=soft_off args=none"},
        {"input_test", LoaderStatusOk, "App started",
         "start input_test thread=Input Test id=input_test args=none"},
        {"CUSTOM", LoaderStatusErrorUnknownApp, "Application \"CUSTOM\" not found", ""},
        {"software power off", LoaderStatusErrorUnknownApp,
         "Application \"software power off\" not found", ""},
        {"", LoaderStatusErrorUnknownApp, "Application \"\" not found", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        // The status comes back from loader_start itself. The application's own note may come
        // later, which is why the success branch moves the tick before it reads the trace.
        EXPECT_EQ(start(c.name, nullptr, &text), c.status);
        EXPECT_EQ(text, c.text);
        if (c.status == LoaderStatusOk) {
            ASSERT_TRUE(advance_until([] { return !test_apps::trace_get().empty(); }));
            EXPECT_EQ(test_apps::trace_take(), std::vector<std::string>{c.started});
            // Taken before the stop, so that this shows the start alone published one event.
            // stop_and_wait then discards the rest.
            EXPECT_EQ(events_take(), std::vector<std::string>{"BeforeLoad"});
            EXPECT_TRUE(is_locked());
            stop_and_wait();
        } else {
            // The log is never emptied between cases, but the quoted name makes each refusal's
            // line distinct, so an earlier case cannot satisfy this check.
            EXPECT_TRUE(log().has("Status [3]: " + c.text + "\r\n"));
            EXPECT_TRUE(events_take().empty());
            EXPECT_FALSE(is_locked());
        }
        // A stopped application can leave a closing line such as "end custom", which the next case
        // would take for its start note.
        test_apps::trace_take();
    }
}

// The running application is checked before the name is looked up: another application, the
// running one and a name that does not exist all get the same refusal, never "not found". The text
// carries the display name "Custom".
TEST_F(LoaderTest, StartWhileRunningIsRefusedWithTheRunningName) {
    ASSERT_EQ(start("Custom", nullptr), LoaderStatusOk);
    events_take();
    for (const char* name : {"zolt", "custom", "nothing"}) {
        std::string text;
        EXPECT_EQ(start(name, nullptr, &text), LoaderStatusErrorAppStarted) << name;
        EXPECT_EQ(text, "Loader is locked, please close the \"Custom\" first");
    }
    EXPECT_TRUE(log().has("Status [1]: Loader is locked, please close the \"Custom\" first\r\n"));
    /* Without an error string only the status is logged. */
    call([] { EXPECT_EQ(loader_start(loader(), "zolt", nullptr, nullptr), LoaderStatusErrorAppStarted); });
    // The line break directly after the bracket tells this line from the earlier ones, which go on
    // with a colon and the text.
    EXPECT_TRUE(log().has("Status [1]\r\n"));
    EXPECT_TRUE(events_take().empty());
    stop_and_wait();
}

// The 100 ticks give a late event the time to appear before the list is found empty.
TEST_F(LoaderTest, StopWhileIdleIsRefusedAndPublishesNothing) {
    EXPECT_EQ(stop(), LoaderStatusErrorAppNotRunning);
    harness::advance(100);
    EXPECT_TRUE(events_take().empty());
    EXPECT_FALSE(is_locked());
}

TEST_F(LoaderTest, AnApplicationThatEndsByItselfIsCleanedUpBeforeTheLockFalls) {
    // The argument "5" is what the application returns once its gate opens, and the log line "App
    // returned: 5" is checked for it below.
    ASSERT_EQ(start("gated", "5"), LoaderStatusOk);
    ASSERT_TRUE(advance_until([] { return !test_apps::trace_get().empty(); }));
    EXPECT_TRUE(is_locked());
    EXPECT_FALSE(ruvo_hal_power_sleep_available());
    // Drops the BeforeLoad of the start, so that only what follows the gate is compared.
    events_take();

    ruvo_semaphore_release(test_apps::app_gate());
    // Starts as true, so a body that never got an answer fails the check after the call.
    bool locked = true;
    std::vector<std::string> seen_when_free;
    call(
        [&] {
            // Polling and taking the events happen in one body on one thread. The list is
            // therefore read as soon as the lock is first seen down, and an event published
            // noticeably later would be missing from it.
            while ((locked = loader_is_locked(loader())))
                ruvo_delay_tick(1);
            seen_when_free = events_take();
        },
        3000
    );
    EXPECT_FALSE(locked);
    /* Published after the join, the free of the arguments and the insomnia release. */
    EXPECT_EQ(seen_when_free, std::vector<std::string>{"Stopped"});
    // Both are positions of the first match. One application runs in this process, so comparing
    // them gives the order in which the two lines were logged.
    const size_t returned = log().find("App returned: 5\r\n");
    const size_t stopped = log().find("Application stopped. Free heap: ");
    ASSERT_NE(returned, std::string::npos);
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(returned, stopped);
    EXPECT_TRUE(ruvo_hal_power_sleep_available());
}

// A running application normally keeps the device from sleeping; soft_off is the row that does
// not. The hold is already in place when loader_start returns, as no wait stands between the start
// and the check.
TEST_F(LoaderTest, InsomniaHoldLastsExactlyAsLongAsANonSafeApplication) {
    struct Case {
        const char* name;
        bool held_while_running;
    };
    for (const Case& c : {Case{"zolt", true}, Case{"soft_off", false}, Case{"Settings", true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(ruvo_hal_power_sleep_available());
        ASSERT_EQ(start(c.name, nullptr), LoaderStatusOk);
        EXPECT_EQ(ruvo_hal_power_sleep_available(), !c.held_while_running);
        // note_loader_event adds " insomnia-held" to the name when sleep is still blocked at
        // publication. The wait below looks for exactly "Stopped", so it would run out for a hold
        // released too late.
        ASSERT_EQ(stop(), LoaderStatusOk);
        /* Still held until the end was handled. */
        ASSERT_TRUE(advance_until([] { return events_have("Stopped"); }));
        EXPECT_EQ(events_take(), (std::vector<std::string>{"BeforeLoad", "Stopped"}));
        EXPECT_TRUE(ruvo_hal_power_sleep_available());
    }
}

// Only a text of length zero counts as no argument: null and "" are both seen as "none", while a
// single space arrives as a single space.
TEST_F(LoaderTest, ArgumentsArriveAsTheLoadersCopyAndAnEmptyTextAsNone) {
    struct Case {
        const char* args;
        std::string seen;
    };
    for (const Case& c : {Case{nullptr, "none"}, Case{"", "none"}, Case{"x y", "x y"},
                          Case{" ", " "}}) {
        std::string sent = c.args ? c.args : "(null)";
        SCOPED_TRACE(sent);
        std::string args_copy = c.args ? c.args : "";
        ASSERT_EQ(start("gated", c.args ? args_copy.c_str() : nullptr), LoaderStatusOk);
        ASSERT_TRUE(advance_until([] { return !test_apps::trace_get().empty(); }));
        EXPECT_EQ(test_apps::trace_take(), std::vector<std::string>{"start gated args=" + c.seen});
        ruvo_semaphore_release(test_apps::app_gate());
        ASSERT_TRUE(advance_until([] { return events_have("Stopped"); }));
        EXPECT_EQ(events_take(), (std::vector<std::string>{"BeforeLoad", "Stopped"}));
        // The end line needs no wait of its own: "Stopped" is published after the application's
        // thread was joined, so whatever that thread wrote is already in the trace.
        EXPECT_EQ(test_apps::trace_take(), std::vector<std::string>{"end gated"});
    }
}

// Without a running application the call returns false and leaves the caller's string alone. With
// one it gives the display name, here "AppsMenu" for a start by the appid "apps_menu".
TEST_F(LoaderTest, ApplicationNameOnlyWhileOneRuns) {
    bool running = true;
    std::string name;
    // Each question uses a new string holding "untouched". After the stop, the same word again
    // therefore means nothing was written, not that an old name was kept.
    auto ask = [&] {
        call([&] {
            RuvoString* s = ruvo_string_alloc_set_str("untouched");
            running = loader_get_application_name(loader(), s);
            name = ruvo_string_get_cstr(s);
            ruvo_string_free(s);
        });
    };
    ask();
    EXPECT_FALSE(running);
    EXPECT_EQ(name, "untouched");
    ASSERT_EQ(start("apps_menu", nullptr), LoaderStatusOk);
    ask();
    EXPECT_TRUE(running);
    EXPECT_EQ(name, "AppsMenu");
    stop_and_wait();
    ask();
    EXPECT_FALSE(running);
    EXPECT_EQ(name, "untouched");
}

// The answer of loader_send_signal is the callback's own answer, and the trace records the thread
// the callback ran on: LoaderSrv, not the application's thread or the caller's.
TEST_F(LoaderTest, SignalsReachTheApplicationsOwnCallbackOnTheLoaderThread) {
    auto signal = [](uint32_t number, void* arg) {
        bool answer = true;
        call([&] { answer = loader_send_signal(loader(), number, arg); });
        return answer;
    };
    // With no application running there is nobody to answer, so the result is false.
    EXPECT_FALSE(signal(RuvoSignalAboutToExit, nullptr));
    ASSERT_EQ(start("custom", nullptr), LoaderStatusOk);
    ASSERT_TRUE(advance_until([] { return !test_apps::trace_get().empty(); }));
    test_apps::trace_take();
    // Only the address matters: a non-null argument shows up as "arg" in the trace line for signal
    // 100.
    int token = 0;
    EXPECT_TRUE(signal(RuvoSignalAboutToExit, nullptr));
    EXPECT_FALSE(signal(RuvoSignalCustom, &token));
    // The stop is a signal too. It is the third line below, number 0, and the application ends
    // because it answered true.
    EXPECT_EQ(stop(), LoaderStatusOk);
    ASSERT_TRUE(advance_until([] { return events_have("Stopped"); }));
    EXPECT_EQ(
        test_apps::trace_take(),
        (std::vector<std::string>{
            "signal 1 on LoaderSrv true", "signal 100 arg on LoaderSrv false",
            "signal 0 on LoaderSrv true", "end custom"})
    );
    /* An application without a signal callback of its own answers through its loop's: only
     * Exit. */
    events_take();
    ASSERT_EQ(start("zolt", nullptr), LoaderStatusOk);
    EXPECT_FALSE(signal(RuvoSignalAboutToExit, nullptr));
    stop_and_wait();
}

// An application that answers the exit signal with false is not forced to end. The stop fails
// within the 2000 ticks that stop() allows, so a clear refusal is not retried for five seconds.
TEST_F(LoaderTest, AnApplicationThatDeclinesExitKeepsRunning) {
    ASSERT_EQ(start("stubborn", nullptr), LoaderStatusOk);
    EXPECT_EQ(stop(), LoaderStatusErrorInternal);
    // Time for an end that was merely late; the lock must still be held afterwards.
    harness::advance(100);
    EXPECT_TRUE(is_locked());
    events_take();
    // This application ends on the custom signal instead, which also leaves the loader free at the
    // end of the test.
    call([] { EXPECT_TRUE(loader_send_signal(loader(), RuvoSignalCustom, nullptr)); });
    ASSERT_TRUE(advance_until([] { return events_have("Stopped"); }));
    EXPECT_FALSE(is_locked());
}

/* An application without a signal callback (one that has not set up its loop yet, or has just
 * taken it down) declines nothing: the stop is tried again while it runs, and its end counts as
 * the stop's, even when its set-up takes over a second (settings read from a busy card). One
 * that never takes signals is refused after five seconds. */
TEST_F(LoaderTest, AStopBeforeTheApplicationTakesSignalsWaitsForItsEnd) {
    ASSERT_EQ(start("gated", nullptr), LoaderStatusOk);
    // The start note shows that the application's thread is running before the stop is asked for.
    ASSERT_TRUE(advance_until([] { return !test_apps::trace_get().empty(); }));
    events_take();
    // The gate must be opened from another thread, because the main thread is busy inside stop()
    // moving the tick. The delay of 1200 ms puts the end well after the stop request and well
    // before the five-second limit.
    harness::TestThread opener([] {
        ruvo_delay_ms(1200);
        ruvo_semaphore_release(test_apps::app_gate());
    }, "Opener");
    const uint64_t asked = host_time_tick64();
    EXPECT_EQ(stop(), LoaderStatusOk);
    const uint64_t took = host_time_tick64() - asked;
    // The lower bound shows that the stop waited for the gate instead of returning early, the
    // upper one that it succeeded before the limit.
    EXPECT_GE(took, 1200u);
    EXPECT_LT(took, 5000u);
    opener.advance_until_done(1200);
    ASSERT_TRUE(advance_until([] { return events_have("Stopped"); }));
    EXPECT_FALSE(is_locked());
}

TEST_F(LoaderTest, AnApplicationThatNeverTakesSignalsIsRefusedAfterFiveSeconds) {
    ASSERT_EQ(start("gated", nullptr), LoaderStatusOk);
    ASSERT_TRUE(advance_until([] { return !test_apps::trace_get().empty(); }));
    const uint64_t asked = host_time_tick64();
    // The usual 2000 ticks would run out before the loader gives up at 5000, so the limit is
    // raised to 6000.
    EXPECT_EQ(stop(6000), LoaderStatusErrorInternal);
    EXPECT_GE(host_time_tick64() - asked, 5000u);
    EXPECT_TRUE(is_locked());
    events_take();
    // The refused stop left the application at its gate; opening it lets the application end
    // normally.
    ruvo_semaphore_release(test_apps::app_gate());
    ASSERT_TRUE(advance_until([] { return events_have("Stopped"); }));
}

// The hooks' gate stays shut here, so start_loader has to get through opening the record and
// subscribing while the hooks are still blocked. Three trace lines with the gate shut mean that no
// hook waited for another one to return.
TEST(LoaderHooks, HooksRunAtOnceAndRequestsWaitUntilAllReturned) {
    start_loader(true);
    ASSERT_TRUE(advance_until([] { return test_apps::trace_get().size() >= 3; }));
    std::vector<std::string> hooks = test_apps::trace_get();
    // The hooks run side by side, so the order of their lines is not fixed.
    std::sort(hooks.begin(), hooks.end());
    EXPECT_EQ(
        hooks,
        (std::vector<std::string>{
            "hook 1 on Hook thread", "hook 2 on Hook thread", "hook 3 on Hook thread"})
    );
    EXPECT_EQ(test_apps::hooks_most_at_once(), 3u);
    EXPECT_TRUE(log().has("[Loader] \x1b[0mExecuting system start hooks\r\n") ||
                log().has("Executing system start hooks\r\n"));

    /* The record exists already; a request waits in the queue's slot. */
    std::atomic<bool> answered{false};
    std::atomic<bool> log_done_at_answer{false};
    // loader_is_locked blocks until the loader answers. The log is read next on the same thread,
    // so the flag tells whether the hooks' closing line was already there when the answer came.
    harness::TestThread asker(
        [&] {
            loader_is_locked(loader());
            log_done_at_answer = log().has("All start hooks returned\r\n");
            answered = true;
        },
        "Asker"
    );
    // Long enough for an answer to arrive if requests were served while hooks are still held.
    harness::advance(500);
    EXPECT_FALSE(answered.load());
    EXPECT_FALSE(log().has("All start hooks returned"));

    // One release for each of the three hooks.
    for (int i = 0; i < 3; i++)
        ruvo_semaphore_release(test_apps::hooks_gate());
    asker.advance_until_done(2000);
    EXPECT_TRUE(answered.load());
    EXPECT_TRUE(log_done_at_answer.load());
    EXPECT_LT(log().find("Executing system start hooks"), log().find("All start hooks returned"));
    EXPECT_FALSE(log().has("Starting autorun app"));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The threadsafe style starts the binary anew for a death test instead of carrying on in a
    // fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The tests run first, as the argument; finish then lets the kernel join its ended threads and
    // hands the result through as the exit status.
    return loader_test::finish(RUN_ALL_TESTS());
}
