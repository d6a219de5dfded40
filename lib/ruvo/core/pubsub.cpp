/*
 * Keeps subscriptions in a singly linked list and calls them in turn when a message is published.
 * One mutex guards the list and stays held through the callbacks, so subscribing and unsubscribing
 * from other threads wait until a running publish ends.
 */
#include "pubsub.h"

#include <stdlib.h>

#include "check.h"
#include "mutex.h"

struct RuvoPubSubSubscription {
    RuvoPubSubCallback callback;
    void* callback_context;
    RuvoPubSubSubscription* next;
};

struct RuvoPubSub {
    RuvoPubSubSubscription* items; /* newest first */
    RuvoMutex* mutex;
};

// The mutex is not recursive and the wait has no limit, so a nested call from a callback would
// never return. In an interrupt the acquire fails and the check trips.
static void pubsub_lock(RuvoPubSub* pubsub) {
    ruvo_check(ruvo_mutex_acquire(pubsub->mutex, RuvoWaitForever) == RuvoStatusOk);
}

static void pubsub_unlock(RuvoPubSub* pubsub) {
    ruvo_check(ruvo_mutex_release(pubsub->mutex) == RuvoStatusOk);
}

RuvoPubSub* ruvo_pubsub_alloc(void) {
    RuvoPubSub* pubsub = (RuvoPubSub*)calloc(1, sizeof(RuvoPubSub));
    ruvo_check(pubsub);
    pubsub->mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    return pubsub;
}

RuvoPubSubSubscription*
ruvo_pubsub_subscribe(RuvoPubSub* pubsub, RuvoPubSubCallback callback, void* callback_context) {
    ruvo_check(pubsub);
    ruvo_check(callback);

    RuvoPubSubSubscription* subscription =
        (RuvoPubSubSubscription*)calloc(1, sizeof(RuvoPubSubSubscription));
    ruvo_check(subscription);
    subscription->callback = callback;
    subscription->callback_context = callback_context;

    pubsub_lock(pubsub);
    subscription->next = pubsub->items;
    pubsub->items = subscription;
    pubsub_unlock(pubsub);
    return subscription;
}

void ruvo_pubsub_unsubscribe(RuvoPubSub* pubsub, RuvoPubSubSubscription* subscription) {
    ruvo_check(pubsub);
    ruvo_check(subscription);

    pubsub_lock(pubsub);
    RuvoPubSubSubscription** link = &pubsub->items;
    while (*link && *link != subscription) {
        link = &(*link)->next;
    }
    // Trips when the subscription is not in this hub's list.
    ruvo_check(*link);
    *link = subscription->next;
    pubsub_unlock(pubsub);
    // No publish can still be using the node: a walk holds the mutex from start to end, and the
    // node was unlinked under it.
    free(subscription);
}

void ruvo_pubsub_publish(RuvoPubSub* pubsub, void* message) {
    ruvo_check(pubsub);

    pubsub_lock(pubsub);
    for (RuvoPubSubSubscription* it = pubsub->items; it; it = it->next) {
        it->callback(message, it->callback_context);
    }
    pubsub_unlock(pubsub);
}
