/*
 * Declares what callers and the loader thread share: a message whose type selects the handler and
 * the union members in use, and the state of the one running application.
 */
#pragma once

/* Inside of the loader: its state and the one-slot request queue. */

#include "loader.h"

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LoaderMessageTypeStart = 0,
    LoaderMessageTypeStop = 1,
    LoaderMessageTypeAppClosed = 2,
    /* The values double as indexes into the handler table, where 3 and 4 hold null. */
    LoaderMessageTypeIsLocked = 5,
    LoaderMessageTypeGetApplicationName = 6,
    LoaderMessageTypeSendCustomSignal = 7,
    LoaderMessageTypeMax = 8,
} LoaderMessageType;

typedef struct {
    const char* name;
    const char* args;
    RuvoString* error_message;
} LoaderMessageStartByName;

typedef struct {
    uint32_t signal;
    void* arg;
} LoaderMessageLoaderSendCustomSignal;

typedef struct {
    RuvoApiLock* api_lock; /* none only for AppClosed */
    LoaderMessageType type;
    union {
        LoaderMessageStartByName start;
        LoaderMessageLoaderSendCustomSignal custom_signal;
        RuvoString* application_name;
    };
    /* Leads to the waiting caller's variable: status_value for Start and Stop, bool_value for the
       other requests, neither for AppClosed. */
    union {
        LoaderStatus* status_value;
        bool* bool_value;
    };
} LoaderMessage;

typedef struct {
    /* An owned copy, or null without arguments. */
    char* args;
    /* Null means unlocked; set by a start, cleared after the join. */
    RuvoThread* thread;
    bool insomniac;
} LoaderAppData;

struct Loader {
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* queue; /* one LoaderMessage */
    RuvoPubSub* pubsub;
    LoaderAppData app;
};

#ifdef __cplusplus
}
#endif
