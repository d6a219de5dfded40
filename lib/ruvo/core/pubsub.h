#pragma once

/* Publish/subscribe hub: every subscriber's callback runs on the publishing thread while the
 * hub's mutex is held, newest subscriber first. A callback must not subscribe to, unsubscribe
 * from or publish on the hub that is calling it. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RuvoPubSub RuvoPubSub;
typedef struct RuvoPubSubSubscription RuvoPubSubSubscription;

typedef void (*RuvoPubSubCallback)(const void* message, void* context);

/* Hubs are never freed. */
RuvoPubSub* ruvo_pubsub_alloc(void);
RuvoPubSubSubscription*
ruvo_pubsub_subscribe(RuvoPubSub* pubsub, RuvoPubSubCallback callback, void* callback_context);
void ruvo_pubsub_unsubscribe(RuvoPubSub* pubsub, RuvoPubSubSubscription* subscription);
/* The message is only borrowed for the duration of the calls. */
void ruvo_pubsub_publish(RuvoPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
