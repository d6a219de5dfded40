#pragma once

/* The loader: runs at most one application at a time on a thread of its own, started by name or
 * appid from the generated application tables, and tells its hub when one stopped. At boot it
 * runs the system-start hooks before it serves any request. */

#include <stdbool.h>
#include <stdint.h>

#include "core/pubsub.h"
#include "core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOADER "loader"

typedef struct Loader Loader;

typedef enum {
    LoaderStatusOk = 0,
    LoaderStatusErrorAppStarted = 1,
    LoaderStatusErrorAppNotRunning = 2,
    LoaderStatusErrorUnknownApp = 3,
    LoaderStatusErrorInternal = 4,
} LoaderStatus;

typedef enum {
    LoaderEventTypeApplicationBeforeLoad = 0,
    LoaderEventTypeApplicationLoadFailed = 1, /* never published */
    LoaderEventTypeApplicationStopped = 2,
} LoaderEventType;

typedef struct {
    LoaderEventType type;
} LoaderEvent;

/* Service entry (thread "LoaderSrv"); never returns. */
int32_t loader_srv(void* context);

/* Each waits until the loader thread handled it. `args` may be null; an empty text counts as
 * none. `error_message` (may be null) receives "App started" or the refusal's text. */
LoaderStatus loader_start(
    Loader* loader, const char* name, const char* args, RuvoString* error_message
);
/* Sends the exit signal to the running application; Ok when it accepted. The end arrives later
 * as ApplicationStopped. */
LoaderStatus loader_stop(Loader* loader);
/* True from an application's start until its end was cleaned up. */
bool loader_is_locked(Loader* loader);
/* False (string untouched) when nothing runs; else the application's thread name. */
bool loader_get_application_name(Loader* loader, RuvoString* name);
/* The running application's answer; false when nothing runs or it has no signal callback. */
bool loader_send_signal(Loader* loader, uint32_t signal, void* arg);
/* The hub of LoaderEvents; its subscribers run on the loader thread. */
RuvoPubSub* loader_get_pubsub(Loader* loader);

#ifdef __cplusplus
}
#endif
