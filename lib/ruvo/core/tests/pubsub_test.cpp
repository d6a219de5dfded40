/*
 * These tests drive the publish/subscribe hub and read back a shared Trace to learn who was
 * called, in what order and on which thread. A publish calls the subscribers synchronously on the
 * calling thread, newest subscription first, and whole publishes do not interleave. The death
 * tests cover null arguments and a subscription handed to the wrong hub.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_loop_test_harness.h"
#include "pubsub.h"

using harness::TestThread;
using harness::Trace;
using Strings = std::vector<std::string>;

namespace {

struct Subscriber {
    const char* name;
    Trace* trace;
    RuvoThreadId seen_on = nullptr;
};

// Turns the message into text before returning, because the publishers pass the address of a local
// int. A subscriber named "C" receiving 1 adds "C:1".
void trace_subscriber(const void* message, void* context) {
    Subscriber* subscriber = static_cast<Subscriber*>(context);
    subscriber->seen_on = ruvo_thread_get_current_id();
    subscriber->trace->add(
        std::string(subscriber->name) + ":" + std::to_string(*static_cast<const int*>(message))
    );
}

} // namespace

TEST(PubSub, NewestSubscriberIsCalledFirstOnThePublishersThread) {
    Trace trace;
    Subscriber a = {"A", &trace}, b = {"B", &trace}, c = {"C", &trace};
    RuvoPubSub* hub = ruvo_pubsub_alloc();
    ruvo_pubsub_subscribe(hub, trace_subscriber, &a);
    RuvoPubSubSubscription* sub_b = ruvo_pubsub_subscribe(hub, trace_subscriber, &b);
    ruvo_pubsub_subscribe(hub, trace_subscriber, &c);

    RuvoThreadId publisher = nullptr;
    TestThread thread([&] {
        publisher = ruvo_thread_get_current_id();
        int message = 1;
        ruvo_pubsub_publish(hub, &message);
    });
    thread.wait();
    EXPECT_EQ(trace.get(), (Strings{"C:1", "B:1", "A:1"}));
    EXPECT_EQ(a.seen_on, publisher);
    EXPECT_EQ(c.seen_on, publisher);

    // Removing the middle subscription shows that both neighbours stay linked and keep their
    // order.
    ruvo_pubsub_unsubscribe(hub, sub_b);
    trace.clear();
    int message = 2;
    ruvo_pubsub_publish(hub, &message);
    EXPECT_EQ(trace.get(), (Strings{"C:2", "A:2"}));
}

TEST(PubSub, HubMutexSerialisesPublishers) {
    /* Two publishers: each message reaches both subscribers before the next message starts. */
    Trace trace;
    Subscriber first = {"1", &trace}, second = {"2", &trace};
    RuvoPubSub* hub = ruvo_pubsub_alloc();
    ruvo_pubsub_subscribe(hub, trace_subscriber, &first);
    ruvo_pubsub_subscribe(hub, trace_subscriber, &second);
    // Bases 1000 and 2000 give the ranges 1000-1049 and 2000-2049, so no number occurs twice and a
    // matching pair must come from one publish.
    auto publish_many = [&](int base) {
        for (int i = 0; i < 50; i++) {
            int message = base + i;
            ruvo_pubsub_publish(hub, &message);
        }
    };
    {
        TestThread one([&] { publish_many(1000); }, "Pub1");
        TestThread two([&] { publish_many(2000); }, "Pub2");
    }
    Strings entries = trace.get();
    // 2 publishers x 50 messages x 2 subscribers. This is an ASSERT because the loop below indexes
    // entries in pairs.
    ASSERT_EQ(entries.size(), 200u);
    for (size_t i = 0; i < entries.size(); i += 2) {
        EXPECT_EQ(entries[i].substr(0, 2), "2:");
        EXPECT_EQ(entries[i + 1].substr(0, 2), "1:");
        EXPECT_EQ(entries[i].substr(2), entries[i + 1].substr(2));
    }
}

TEST(PubSubDeathTest, MisuseCrashes) {
    EXPECT_DEATH(ruvo_pubsub_subscribe(nullptr, trace_subscriber, nullptr), "ruvo_check failed");
    EXPECT_DEATH(ruvo_pubsub_subscribe(ruvo_pubsub_alloc(), nullptr, nullptr), "ruvo_check failed");
    // The subscription is valid but belongs to the other hub. Its null context is never
    // dereferenced, as nothing is published.
    EXPECT_DEATH(
        {
            RuvoPubSub* hub = ruvo_pubsub_alloc();
            RuvoPubSub* other = ruvo_pubsub_alloc();
            RuvoPubSubSubscription* subscription =
                ruvo_pubsub_subscribe(other, trace_subscriber, nullptr);
            ruvo_pubsub_unsubscribe(hub, subscription);
        },
        "ruvo_check failed"
    );
}

ZOLT_TEST_MAIN()
