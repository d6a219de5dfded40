/*
 * Drives pipes from the test's own thread, which also moves the kernel tick by hand, while calls
 * that may block run on a TestThread and callbacks on a LoopThread. Results come back through
 * atomics, strings and a Trace, and are checked once the other thread has finished or settled.
 * Several tick counts follow from the pipe's check period of 100 ticks. Outside the death tests,
 * each test frees both ends, some of them inside a callback or a loop's closing function.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <containers/pipe.h>

#include "event_loop_test_harness.h"

using harness::LoopThread;
using harness::TestThread;
using harness::Trace;
using Strings = std::vector<std::string>;

namespace {

// Asks for no more than is already waiting, so the receive can't block. That matters on the test's
// thread: if it waited, nobody would advance the tick.
std::string receive_available(PipeSide* side) {
    std::string text(pipe_bytes_available(side), '\0');
    if (!text.empty()) {
        EXPECT_EQ(pipe_receive(side, text.data(), text.size()), text.size());
    }
    return text;
}

// The text must fit in the free room, or the calling thread blocks. A failed ASSERT leaves only
// this helper, not the test that called it.
void send_text(PipeSide* side, const std::string& text) {
    ASSERT_EQ(pipe_send(side, text.data(), text.size()), text.size());
}

} // namespace

// 20 bytes go into a pipe of 16. The send must wait for the last 4, and ends with all 20 if the
// reader makes room, or with 16 if the reader goes.
TEST(Pipe, SendLargerThanCapacityWaitsForTheReader) {
    struct Case {
        const char* title;
        bool free_reader;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"reader takes 4 bytes", false, 20},
        {"reader frees its end", true, 16},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.title);
        PipeSideBundle pipe = pipe_alloc(16, 1);
        std::atomic<size_t> sent{0};
        TestThread sender([&] {
            char data[20];
            for (int i = 0; i < 20; i++)
                data[i] = (char)('a' + i);
            sent = pipe_send(pipe.alices_side, data, sizeof(data));
        });
        // Spans three check periods, so it also shows that a wait which runs out on an open pipe
        // does not end the send.
        harness::advance(300);
        EXPECT_FALSE(sender.done());
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 16u);
        EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 0u);

        if (test.free_reader) {
            pipe_free(pipe.bobs_side);
            EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);
        } else {
            char taken[4];
            ASSERT_EQ(pipe_receive(pipe.bobs_side, taken, sizeof(taken)), 4u);
            EXPECT_EQ(std::string(taken, 4), "abcd");
        }
        // A sender in the middle of a wait learns of the break only when its check period ends, so
        // up to 100 more ticks are needed.
        sender.advance_until_done(300);
        EXPECT_EQ(sent.load(), test.expected);

        if (!test.free_reader) {
            // The 12 bytes left of the first 16, then the 4 that were waiting for room.
            EXPECT_EQ(receive_available(pipe.bobs_side), "efghijklmnopqrst");
            pipe_free(pipe.bobs_side);
        }
        pipe_free(pipe.alices_side);
    }
}

/* A writer that goes on printing after its reader went (a shell whose terminal closed mid-way
 * through a long screen) must not wait a check period on every call. */
TEST(Pipe, SendsToABrokenFullPipeReturnAtOnce) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    pipe_free(pipe.bobs_side);
    std::atomic<size_t> sent{0};
    {
        TestThread sender([&] {
            // 19 letters and the closing zero: 20 bytes, more than the pipe holds.
            const char data[20] = "abcdefghijklmnopqrs";
            for (int i = 0; i < 50; i++)
                sent += pipe_send(pipe.alices_side, data, sizeof(data));
        });
        harness::settle();
        // harness::advance is not called here, so the sends have to finish without a check period
        // being waited out.
        sender.wait();
    }
    // The first call still fills the 16 free bytes of the broken pipe; the other 49 calls add 0.
    EXPECT_EQ(sent.load(), 16u);
    pipe_free(pipe.alices_side);
}

TEST(Pipe, BrokenPipeDrainsWhatWasLeftAndThenEnds) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
    send_text(pipe.bobs_side, "xyz");
    pipe_free(pipe.bobs_side);
    EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateBroken);

    // `second` starts at 99 so that an expected 0 can't be mistaken for a call that never ran.
    std::atomic<size_t> first{0}, second{99};
    std::string text(10, '\0');
    {
        TestThread reader([&] {
            first = pipe_receive(pipe.alices_side, text.data(), text.size());
            second = pipe_receive(pipe.alices_side, text.data(), text.size());
        });
        // Each receive waits out one check period on the empty buffer before it finds the pipe
        // broken, so the two need about 200 ticks.
        reader.advance_until_done(500);
    }
    EXPECT_EQ(first.load(), 3u);
    EXPECT_EQ(text.substr(0, 3), "xyz");
    EXPECT_EQ(second.load(), 0u);
    pipe_free(pipe.alices_side);
}

TEST(Pipe, ReceiveWaitsAsLongAsThePipeIsOpen) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    std::atomic<size_t> received{0};
    std::string text(5, '\0');
    TestThread reader([&] { received = pipe_receive(pipe.alices_side, text.data(), text.size()); });
    send_text(pipe.bobs_side, "he");
    // Ten check periods with only 2 of 5 bytes in: on an open pipe, pipe_receive neither gives up
    // nor returns a part.
    harness::advance(1000);
    EXPECT_FALSE(reader.done());
    send_text(pipe.bobs_side, "llo");
    reader.wait();
    EXPECT_EQ(received.load(), 5u);
    EXPECT_EQ(text, "hello");
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

namespace {

// Context of the callbacks below. `loop_thread` is filled in on the loop's thread, so callbacks
// can check where they run; on_broken sets `side` to null to show that the end is gone.
struct LoopSide {
    PipeSide* side;
    Trace* trace;
    RuvoThreadId loop_thread;
};

void on_data(PipeSide* side, void* context) {
    LoopSide* loop_side = static_cast<LoopSide*>(context);
    EXPECT_EQ(side, loop_side->side);
    EXPECT_EQ(ruvo_thread_get_current_id(), loop_side->loop_thread);
    // The watch is level-triggered, so the callback empties the buffer; bytes left behind would
    // make it fire again.
    loop_side->trace->add("data " + receive_available(side));
}

void on_broken(PipeSide* side, void* context) {
    LoopSide* loop_side = static_cast<LoopSide*>(context);
    EXPECT_EQ(ruvo_thread_get_current_id(), loop_side->loop_thread);
    loop_side->trace->add("broken");
    // Detaching comes first because pipe_free refuses an attached end. It also stops the level
    // watch, which would keep firing while the pipe is broken.
    pipe_detach_from_event_loop(side);
    pipe_free(side);
    loop_side->side = nullptr;
}

} // namespace

TEST(Pipe, CallbacksRunOnTheAttachedLoop) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    Trace trace;
    LoopSide alice = {pipe.alices_side, &trace, nullptr};
    LoopThread thread([&](RuvoEventLoop* loop) {
        alice.loop_thread = ruvo_thread_get_current_id();
        pipe_attach_to_event_loop(alice.side, loop);
        pipe_set_callback_context(alice.side, &alice);
        pipe_set_data_arrived_callback(alice.side, on_data, 0);
        pipe_set_broken_callback(alice.side, on_broken, 0);
    });
    send_text(pipe.bobs_side, "hi");
    // Lets the loop take "hi" before more is sent; otherwise both texts could arrive in one
    // callback.
    harness::settle();
    send_text(pipe.bobs_side, "there");
    harness::settle();
    EXPECT_EQ(trace.get(), (Strings{"data hi", "data there"}));

    // Freed on the test's thread, yet the callback runs on the loop's. on_broken then frees
    // Alice's end, so the test must not free it again.
    pipe_free(pipe.bobs_side);
    harness::settle();
    EXPECT_EQ(trace.get(), (Strings{"data hi", "data there", "broken"}));
    EXPECT_EQ(alice.side, nullptr);
    thread.stop();
}

// Uses Bob's end, whose broken watch sits on the other semaphore than in the test above.
TEST(Pipe, EdgeBrokenWatchFiresOnceAndDataWatchCanBeRemoved) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    Trace trace;
    LoopSide bob = {pipe.bobs_side, &trace, nullptr};
    LoopThread thread(
        [&](RuvoEventLoop* loop) {
            bob.loop_thread = ruvo_thread_get_current_id();
            pipe_attach_to_event_loop(bob.side, loop);
            pipe_set_callback_context(bob.side, &bob);
            pipe_set_data_arrived_callback(bob.side, on_data, 0);
            // This callback neither detaches nor frees the end. The Edge flag is what keeps it
            // from running over and over.
            pipe_set_broken_callback(
                bob.side,
                [](PipeSide*, void* context) {
                    static_cast<LoopSide*>(context)->trace->add("broken");
                },
                RuvoEventLoopEventFlagEdge
            );
        },
        [&](RuvoEventLoop*) {
            pipe_detach_from_event_loop(bob.side);
            pipe_free(bob.side);
        }
    );
    // The watch is removed on the loop's thread, before anything is sent, so "ignored" must not
    // reach on_data.
    thread.run_on_loop([&] { pipe_set_data_arrived_callback(bob.side, nullptr, 0); });
    send_text(pipe.alices_side, "ignored");
    harness::settle();
    pipe_free(pipe.alices_side);
    // Leaves time for a second "broken", which would show up in the trace.
    harness::advance(10);
    EXPECT_EQ(trace.get(), Strings{"broken"});
    // The 7 bytes of "ignored" are still unread though their sender is gone. Bob's end is still
    // alive here, as the loop's closing function frees it.
    EXPECT_EQ(pipe_bytes_available(bob.side), 7u);
    thread.stop();
}

TEST(Pipe, ReceiveWithATimeoutTakesWhatWaitsOrGivesUp) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    std::atomic<size_t> received{99};
    std::string text(8, '\0');
    {
        // A time-out of 50 is shorter than the check period, so the reader waits in a single
        // slice: still waiting after 49 ticks, over after 51.
        TestThread reader(
            [&] { received = pipe_receive_timeout(pipe.alices_side, text.data(), 8, 50); }
        );
        harness::advance(49);
        EXPECT_FALSE(reader.done());
        harness::advance(2);
        reader.wait();
        EXPECT_EQ(received.load(), 0u);
    }
    send_text(pipe.bobs_side, "abc");
    {
        TestThread reader(
            [&] { received = pipe_receive_timeout(pipe.alices_side, text.data(), 8, 50); }
        );
        reader.wait();
        // Takes the 3 bytes that wait and returns without holding out for the 8 asked for.
        EXPECT_EQ(received.load(), 3u);
        EXPECT_EQ(text.substr(0, 3), "abc");
    }
    /* A broken, empty pipe answers at once. */
    pipe_free(pipe.bobs_side);
    {
        TestThread reader(
            [&] { received = pipe_receive_timeout(pipe.alices_side, text.data(), 8, 100000); }
        );
        // The time-out of 100000 is cut into slices of 100 ticks. The break is seen after the
        // first, so 200 ticks are enough.
        harness::advance(200);
        reader.wait();
        EXPECT_EQ(received.load(), 0u);
    }
    pipe_free(pipe.alices_side);
}

TEST(Pipe, SpaceFreedWatchFiresWhenTheOtherEndReads) {
    PipeSideBundle pipe = pipe_alloc(4, 1);
    Trace trace;
    LoopSide alice = {pipe.alices_side, &trace, nullptr};
    // Fills all 4 bytes before the watch is set; with room left, the level watch would fire at
    // once and the empty trace below would fail.
    send_text(pipe.alices_side, "full");
    LoopThread thread(
        [&](RuvoEventLoop* loop) {
            pipe_attach_to_event_loop(alice.side, loop);
            pipe_set_callback_context(alice.side, &alice);
            pipe_set_space_freed_callback(
                alice.side,
                [](PipeSide* side, void* context) {
                    static_cast<LoopSide*>(context)->trace->add(
                        "room " + std::to_string(pipe_spaces_available(side))
                    );
                    // Two bytes of room remain after the callback, so without removing itself the
                    // watch would fire again.
                    pipe_set_space_freed_callback(side, nullptr, 0);
                },
                0
            );
        },
        [&](RuvoEventLoop*) { pipe_detach_from_event_loop(alice.side); }
    );
    harness::settle();
    EXPECT_EQ(trace.get(), Strings{});
    char two[2];
    ASSERT_EQ(pipe_receive(pipe.bobs_side, two, 2), 2u);
    harness::settle();
    EXPECT_EQ(trace.get(), Strings{"room 2"});
    // Alice's end is detached by the loop's closing function; only then may the test free it.
    thread.stop();
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

TEST(Pipe, InstalledAsStandardStreams) {
    PipeSideBundle pipe = pipe_alloc(32, 1);
    send_text(pipe.alices_side, "abc");
    std::string input(3, '\0');
    std::atomic<size_t> read{0};
    {
        TestThread command([&] {
            // Standard streams belong to the calling thread, so the install has to happen inside
            // the thread that reads and writes.
            pipe_install_as_stdio(pipe.bobs_side);
            // The 3 bytes are already waiting, so the read returns without a wait.
            read = ruvo_thread_stdin_read(input.data(), input.size(), 0);
            ruvo_thread_stdout_write("par", 3);
            ruvo_thread_stdout_write("tial\n", 5);
        });
    }
    EXPECT_EQ(read.load(), 3u);
    EXPECT_EQ(input, "abc");
    // Two writes come out as one run of bytes: the pipe keeps no boundaries between sends.
    EXPECT_EQ(receive_available(pipe.alices_side), "partial\n");
    pipe_free(pipe.alices_side);
    pipe_free(pipe.bobs_side);
}

TEST(Pipe, CopyUntilTerminator) {
    struct Case {
        const char* title;
        std::string input;
        const char* terminator;
        bool source_ends;
        bool drop;
        std::string copied;
        bool result;
        std::string left;
    };
    // In "x>: more" the match ends right after ">: ", so "more" is left. In "ab\r" the CR is held
    // as a possible start of the terminator and is not copied when the source ends.
    const std::vector<Case> cases = {
        {"plain line", "ab\r\n", "\r\n", false, false, "ab", true, ""},
        {"lone CR is copied", "a\rb\r\n", "\r\n", false, false, "a\rb", true, ""},
        {"repeated first byte", "\r\r\n", "\r\n", false, false, "\r", true, ""},
        {"rest stays in the source", "x>: more", ">: ", false, false, "x", true, "more"},
        {"source ends", "abc", "\r\n", true, false, "abc", false, ""},
        {"source ends inside the terminator", "ab\r", "\r\n", true, false, "ab", false, ""},
        {"no destination", "ab\r\ncd", "\r\n", false, true, "", true, "cd"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.title);
        PipeSideBundle source = pipe_alloc(64, 1);
        PipeSideBundle destination = pipe_alloc(64, 1);
        send_text(source.bobs_side, test.input);
        // Freed before the copy starts: the bytes already sent can still be read, and the source
        // ends after them.
        if (test.source_ends)
            pipe_free(source.bobs_side);

        // Starts as the opposite of what is expected, so a copier that never stored its result
        // fails the check.
        std::atomic<bool> result{!test.result};
        {
            TestThread copier([&] {
                result = pipe_copy_until(
                    source.alices_side,
                    test.drop ? nullptr : destination.alices_side,
                    test.terminator
                );
            });
            // Where the source ends, the copier waits out a check period before it returns false.
            copier.advance_until_done(500);
        }
        EXPECT_EQ(result.load(), test.result);
        EXPECT_EQ(receive_available(destination.bobs_side), test.copied);
        EXPECT_EQ(receive_available(source.alices_side), test.left);

        if (!test.source_ends)
            pipe_free(source.bobs_side);
        pipe_free(source.alices_side);
        pipe_free(destination.alices_side);
        pipe_free(destination.bobs_side);
    }
}

TEST(Pipe, CopyUntilFailsWhenTheDestinationIsBroken) {
    PipeSideBundle source = pipe_alloc(64, 1);
    PipeSideBundle destination = pipe_alloc(4, 1);
    send_text(source.bobs_side, "abcdefgh\r\n");
    pipe_free(destination.bobs_side);
    std::atomic<bool> result{true};
    {
        TestThread copier([&] {
            result = pipe_copy_until(source.alices_side, destination.alices_side, "\r\n");
        });
        copier.advance_until_done(1000);
    }
    // The broken destination still has room for "abcd". Sending "e" then returns 0 and the copy
    // stops, well before the terminator.
    EXPECT_FALSE(result.load());
    pipe_free(destination.alices_side);
    pipe_free(source.alices_side);
    pipe_free(source.bobs_side);
}

// EXPECT_DEATH runs its statement in a child process, so the ends and loops left behind there
// don't touch this one.
TEST(PipeDeathTest, MisuseCrashes) {
    // Freeing an end that is still attached.
    EXPECT_DEATH(
        {
            PipeSideBundle pipe = pipe_alloc(8, 1);
            RuvoEventLoop* loop = ruvo_event_loop_alloc();
            pipe_attach_to_event_loop(pipe.alices_side, loop);
            pipe_free(pipe.alices_side);
        },
        "ruvo_check failed"
    );
    // Attaching an end that already has a loop.
    EXPECT_DEATH(
        {
            PipeSideBundle pipe = pipe_alloc(8, 1);
            RuvoEventLoop* loop = ruvo_event_loop_alloc();
            pipe_attach_to_event_loop(pipe.alices_side, loop);
            pipe_attach_to_event_loop(pipe.alices_side, loop);
        },
        "ruvo_check failed"
    );
    // Detaching, and below it setting a callback, on an end that was never attached.
    EXPECT_DEATH(pipe_detach_from_event_loop(pipe_alloc(8, 1).alices_side), "ruvo_check failed");
    EXPECT_DEATH(
        pipe_set_data_arrived_callback(pipe_alloc(8, 1).alices_side, on_data, 0),
        "ruvo_check failed"
    );
    // The loop is attached properly here; what crashes is the direction bit In, as only flags may
    // be passed.
    EXPECT_DEATH(
        {
            PipeSideBundle pipe = pipe_alloc(8, 1);
            pipe_attach_to_event_loop(pipe.alices_side, ruvo_event_loop_alloc());
            pipe_set_broken_callback(pipe.alices_side, on_broken, RuvoEventLoopEventIn);
        },
        "ruvo_check failed"
    );
    EXPECT_DEATH(pipe_copy_until(nullptr, nullptr, "\n"), "ruvo_check failed");
}

ZOLT_TEST_MAIN()
