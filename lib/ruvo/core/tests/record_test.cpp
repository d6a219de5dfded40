/*
 * These tests exercise a registry of named records, where an open blocks until the name has been
 * created and then counts as a holder until it is closed. A destroy succeeds only once the holders
 * are gone. The registry outlives a single test, so each test that creates records in the parent
 * process closes and destroys them before it ends. Threads do the blocking opens, while the
 * harness lets them settle and moves time forward for the timeouts.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "event_loop_test_harness.h"
#include "record.h"

using harness::TestThread;

namespace {
// Only the addresses matter: they tell which create an open was answered by.
int storage_service = 0;
int other_service = 0;
} // namespace

TEST(Record, OpenBeforeCreateWaitsForTheCreate) {
    std::atomic<void*> opened{nullptr};
    TestThread user([&] { opened = ruvo_record_open("test_storage"); }, "RecordUser");
    // Gives the thread time to block in the open, so that the check for "not done" means it is
    // waiting and not merely slow to start.
    harness::settle();
    EXPECT_FALSE(user.done());
    /* The waiting opener made the entry and holds it. */
    EXPECT_TRUE(ruvo_record_exists("test_storage"));

    ruvo_record_create("test_storage", &storage_service);
    user.wait();
    EXPECT_EQ(opened.load(), &storage_service);

    /* One holder remains: the record cannot go. */
    EXPECT_FALSE(ruvo_record_destroy("test_storage"));
    // Follow the holders: the thread's open left 1, this one makes 2, and the first close brings
    // it back to 1, so destroy still refuses. The second close reaches 0 and destroy succeeds. A
    // refused destroy leaves the record usable.
    EXPECT_EQ(ruvo_record_open("test_storage"), &storage_service);
    ruvo_record_close("test_storage");
    EXPECT_FALSE(ruvo_record_destroy("test_storage"));
    ruvo_record_close("test_storage");
    EXPECT_TRUE(ruvo_record_destroy("test_storage"));
    EXPECT_FALSE(ruvo_record_exists("test_storage"));

    /* After the destroy an open waits for a new create. */
    std::atomic<void*> reopened{nullptr};
    TestThread again([&] { reopened = ruvo_record_open("test_storage"); }, "RecordUser2");
    harness::settle();
    EXPECT_FALSE(again.done());
    // A different address from the first round proves that the new open did not return the
    // destroyed record's data.
    ruvo_record_create("test_storage", &other_service);
    again.wait();
    EXPECT_EQ(reopened.load(), &other_service);
    ruvo_record_close("test_storage");
    EXPECT_TRUE(ruvo_record_destroy("test_storage"));
}

// Null is legal data for a record, so the returned pointer cannot show whether an open was
// answered. The woken counter shows that instead, and got_null starts true and is cleared by any
// non-null result.
TEST(Record, CreateWithNullDataWakesEveryWaiter) {
    std::atomic<int> woken{0};
    std::atomic<bool> got_null{true};
    auto open = [&] {
        void* data = ruvo_record_open("test_network");
        if (data != nullptr)
            got_null = false;
        woken++;
    };
    TestThread first(open, "NetUser1");
    TestThread second(open, "NetUser2");
    harness::settle();
    EXPECT_EQ(woken.load(), 0);
    ruvo_record_create("test_network", nullptr);
    first.wait();
    second.wait();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_TRUE(got_null.load());
    // One close for each of the two opens. The create itself takes no hold, so destroy succeeds
    // after them.
    ruvo_record_close("test_network");
    ruvo_record_close("test_network");
    EXPECT_TRUE(ruvo_record_destroy("test_network"));
}

TEST(Record, NamesAreComparedByContent) {
    // The array has its own storage, so its address differs from that of the literal used in the
    // create, and a lookup by pointer would miss.
    char name[] = "test_by_content";
    ruvo_record_create("test_by_content", &storage_service);
    EXPECT_TRUE(ruvo_record_exists(name));
    EXPECT_EQ(ruvo_record_open(name), &storage_service);
    ruvo_record_close(name);
    EXPECT_TRUE(ruvo_record_destroy("test_by_content"));
}

TEST(Record, OpenedAndClosedButNeverCreatedStaysPresent) {
    std::atomic<bool> closed{false};
    // The open blocks until the create below, so the close runs only after it. That leaves the
    // record with no holders, yet it stays present until an explicit destroy.
    TestThread user([&] {
        ruvo_record_open("test_phantom");
        ruvo_record_close("test_phantom");
        closed = true;
    });
    harness::settle();
    EXPECT_TRUE(ruvo_record_exists("test_phantom"));
    ruvo_record_create("test_phantom", &storage_service);
    user.wait();
    EXPECT_TRUE(closed.load());
    EXPECT_TRUE(ruvo_record_exists("test_phantom"));
    EXPECT_TRUE(ruvo_record_destroy("test_phantom"));
}

TEST(Record, TimedOpenGivesUpWithoutATraceOrTakesALateCreate) {
    /* Nothing creates it: NULL after exactly the timeout, and the name is not left behind. */
    std::atomic<bool> gave_up{false};
    // Starts non-null so that the later null check proves the timed open really returned null.
    std::atomic<void*> got{&other_service};
    TestThread waiter([&] {
        got = ruvo_record_open_timeout("test_timed", 50);
        gave_up = true;
    }, "TimedUser");
    harness::settle();
    EXPECT_TRUE(ruvo_record_exists("test_timed"));
    // 49 of the 50 units must not end the wait; the one added below completes it. Settling first
    // matters, since the timeout must start before time moves.
    harness::advance(49);
    harness::settle();
    EXPECT_FALSE(gave_up.load());
    harness::advance(1);
    waiter.wait();
    EXPECT_EQ(got.load(), nullptr);
    EXPECT_FALSE(ruvo_record_exists("test_timed"));

    /* A second holder keeps the entry while the first gives up; a create within the time is
     * returned and held. */
    std::atomic<void*> patient{nullptr};
    TestThread forever([&] { patient = ruvo_record_open("test_timed"); }, "PatientUser");
    TestThread timed([&] { got = ruvo_record_open_timeout("test_timed", 10); }, "TimedUser2");
    // Lets the 10-unit wait expire while the untimed waiter stays blocked. That waiter still holds
    // the entry, so the name remains, unlike in the first part where the only holder gave up.
    timed.advance_until_done(20);
    timed.wait();
    EXPECT_EQ(got.load(), nullptr);
    EXPECT_TRUE(ruvo_record_exists("test_timed"));
    // Only 5 of the 1000 units pass before the create. Should this thread reach its open after the
    // create, it gets the same record at once, so the result does not depend on scheduling.
    TestThread in_time([&] { got = ruvo_record_open_timeout("test_timed", 1000); }, "TimedUser3");
    harness::advance(5);
    ruvo_record_create("test_timed", &storage_service);
    in_time.wait();
    forever.wait();
    EXPECT_EQ(got.load(), &storage_service);
    EXPECT_EQ(patient.load(), &storage_service);
    // Two holders remain, the untimed waiter and the in-time one. The open that timed out left no
    // hold, so exactly two closes are needed.
    EXPECT_FALSE(ruvo_record_destroy("test_timed"));
    ruvo_record_close("test_timed");
    ruvo_record_close("test_timed");
    EXPECT_TRUE(ruvo_record_destroy("test_timed"));

    /* An existing record is returned at once, even with no time to wait. */
    ruvo_record_create("test_timed", &other_service);
    EXPECT_EQ(ruvo_record_open_timeout("test_timed", 0), &other_service);
    ruvo_record_close("test_timed");
    EXPECT_TRUE(ruvo_record_destroy("test_timed"));
}

TEST(RecordDeathTest, MisuseCrashes) {
    // EXPECT_DEATH runs its statement in a child process, so records created there never enter
    // this process's registry.
    EXPECT_DEATH(
        {
            ruvo_record_create("test_twice", &storage_service);
            ruvo_record_create("test_twice", &other_service);
        },
        "ruvo_check failed"
    );
    EXPECT_DEATH(ruvo_record_close("test_never_seen"), "ruvo_check failed");
    // An unknown name is a crash, whereas destroying a record that is still held just returns
    // false.
    EXPECT_DEATH(ruvo_record_destroy("test_never_seen"), "ruvo_check failed");
    EXPECT_DEATH(ruvo_record_open(nullptr), "ruvo_check failed");
    // A created record starts with zero holders, so even the first close without an open is one
    // too many.
    EXPECT_DEATH(
        {
            ruvo_record_create("test_closed_too_often", &storage_service);
            ruvo_record_close("test_closed_too_often");
        },
        "ruvo_check failed"
    );
}

ZOLT_TEST_MAIN()
