/*
 * Tests the lock that lets a caller wait for work done on another thread. The first test sends
 * requests through a message queue to an event loop thread, which writes the answer and then
 * unlocks the caller. The second drives a lock directly, without a service, to show that the wait
 * really blocks.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "api_lock.h"
#include "event_loop_test_harness.h"
#include "message_queue.h"

using harness::LoopThread;
using harness::TestThread;

namespace {

/* A request as services carry them: inputs, result pointers and the caller's lock. */
typedef struct {
    int a;
    int b;
    // Null when the caller wants no answer.
    int* sum;
    RuvoApiLock* lock;
} AddRequest;

void serve_add(void* object, void* context) {
    AddRequest request;
    ASSERT_EQ(
        ruvo_message_queue_get(static_cast<RuvoMessageQueue*>(object), &request, 0), RuvoStatusOk
    );
    // The answer must be written before the unlock: sum lives on the caller's stack, and the
    // caller reads it as soon as it wakes.
    if (request.sum)
        *request.sum = request.a + request.b;
    (*static_cast<std::atomic<int>*>(context))++;
    ruvo_api_lock_unlock(request.lock);
}

} // namespace

TEST(ApiLock, CallerWaitsUntilTheServiceThreadFinishedTheRequest) {
    RuvoMessageQueue* queue = ruvo_message_queue_alloc(4, sizeof(AddRequest));
    std::atomic<int> served{0};
    LoopThread service(
        [&](RuvoEventLoop* loop) {
            ruvo_event_loop_subscribe_message_queue(
                loop, queue, RuvoEventLoopEventIn, serve_add, &served
            );
        },
        [&](RuvoEventLoop* loop) { ruvo_event_loop_unsubscribe(loop, queue); }
    );

    std::atomic<int> result{0};
    TestThread caller([&] {
        int sum = 0;
        AddRequest request = {2, 40, &sum, ruvo_api_lock_alloc()};
        ASSERT_EQ(ruvo_message_queue_put(queue, &request, RuvoWaitForever), RuvoStatusOk);
        // Keeps this frame, and with it sum, alive until the service has unlocked.
        ruvo_api_lock_wait_and_free(request.lock);
        result = sum;
    });
    caller.wait();
    EXPECT_EQ(result.load(), 42);

    /* A request without an answer carries no lock. */
    AddRequest fire_and_forget = {1, 1, nullptr, nullptr};
    ASSERT_EQ(ruvo_message_queue_put(queue, &fire_and_forget, 0), RuvoStatusOk);
    // Without a lock there is nothing to wait on, so the test lets the threads settle before it
    // counts.
    harness::settle();
    EXPECT_EQ(served.load(), 2);

    // The service thread ends before the queue is freed, because its callbacks still use the
    // queue.
    service.stop();
    service.wait();
    ruvo_message_queue_free(queue);
}

TEST(ApiLock, CallerBlocksWhileTheServiceIsBusy) {
    RuvoApiLock* lock = ruvo_api_lock_alloc();
    std::atomic<bool> woke{false};
    TestThread caller([&] {
        ruvo_api_lock_wait(lock);
        woke = true;
    });
    // Gives the caller time to return wrongly from its wait before the flag is checked.
    harness::advance(100);
    EXPECT_FALSE(woke.load());
    ruvo_api_lock_unlock(lock);
    caller.wait();
    EXPECT_TRUE(woke.load());
    // Freed only after the caller thread has ended, since that thread uses the lock until its wait
    // returns.
    ruvo_api_lock_free(lock);
}

ZOLT_TEST_MAIN()
