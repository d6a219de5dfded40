#include <gtest/gtest.h>

#include <atomic>

#include "event_loop_test_harness.h"
#include "record.h"

using harness::TestThread;

namespace {
int storage_service = 0;
int other_service = 0;
} // namespace

TEST(Record, OpenBeforeCreateWaitsForTheCreate) {
    std::atomic<void*> opened{nullptr};
    TestThread user([&] { opened = ruvo_record_open("test_storage"); }, "RecordUser");
    harness::settle();
    EXPECT_FALSE(user.done());
    /* The waiting opener made the entry and holds it. */
    EXPECT_TRUE(ruvo_record_exists("test_storage"));

    ruvo_record_create("test_storage", &storage_service);
    user.wait();
    EXPECT_EQ(opened.load(), &storage_service);

    /* One holder remains: the record cannot go. */
    EXPECT_FALSE(ruvo_record_destroy("test_storage"));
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
    ruvo_record_create("test_storage", &other_service);
    again.wait();
    EXPECT_EQ(reopened.load(), &other_service);
    ruvo_record_close("test_storage");
    EXPECT_TRUE(ruvo_record_destroy("test_storage"));
}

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
    ruvo_record_close("test_network");
    ruvo_record_close("test_network");
    EXPECT_TRUE(ruvo_record_destroy("test_network"));
}

TEST(Record, NamesAreComparedByContent) {
    char name[] = "test_by_content";
    ruvo_record_create("test_by_content", &storage_service);
    EXPECT_TRUE(ruvo_record_exists(name));
    EXPECT_EQ(ruvo_record_open(name), &storage_service);
    ruvo_record_close(name);
    EXPECT_TRUE(ruvo_record_destroy("test_by_content"));
}

TEST(Record, OpenedAndClosedButNeverCreatedStaysPresent) {
    std::atomic<bool> closed{false};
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

TEST(RecordDeathTest, MisuseCrashes) {
    EXPECT_DEATH(
        {
            ruvo_record_create("test_twice", &storage_service);
            ruvo_record_create("test_twice", &other_service);
        },
        "ruvo_check failed"
    );
    EXPECT_DEATH(ruvo_record_close("test_never_seen"), "ruvo_check failed");
    EXPECT_DEATH(ruvo_record_destroy("test_never_seen"), "ruvo_check failed");
    EXPECT_DEATH(ruvo_record_open(nullptr), "ruvo_check failed");
    EXPECT_DEATH(
        {
            ruvo_record_create("test_closed_too_often", &storage_service);
            ruvo_record_close("test_closed_too_often");
        },
        "ruvo_check failed"
    );
}

ZOLT_TEST_MAIN()
