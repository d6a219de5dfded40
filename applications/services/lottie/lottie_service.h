#pragma once

/* The Lottie service: renders Lottie animations with ThorVG's software canvas on a thread of
 * its own, at each animation's own rate, into a 32-bit premultiplied ARGB buffer per task, and
 * hands every finished frame to the task's callback. Every call is a request to the service's
 * thread and waits until it was handled. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOTTIE "lottie"

/* What a source may ask for: at most the larger display's size (the back display's 160 x 80),
 * and a frame rate whose timer period is at least 1 ms and at most a minute. */
#define LOTTIE_SERVICE_WIDTH_MAX      160
#define LOTTIE_SERVICE_HEIGHT_MAX     80
#define LOTTIE_SERVICE_PERIOD_MAX_MS  60000

typedef struct LottieService LottieService;
typedef struct LottieServiceTask LottieServiceTask;

/* On the service's thread, with the rendered buffer (valid during the call). */
typedef void (*LottieServiceTaskCallback)(const void* buffer, void* context);

typedef struct {
    int32_t canvas_width;
    int32_t canvas_height;
    size_t canvas_buf_size; /* width x height x 4 */
} LottieServiceTaskInfo;

/* Service entry (thread "LottieSrv"). */
int32_t lottie_srv(void* context);

LottieServiceTask* lottie_service_task_alloc(
    LottieService* service, LottieServiceTaskCallback callback, void* context
);
/* Once this returns, no callback of the task runs any more. */
void lottie_service_task_free(LottieServiceTask* task);
/* Loads the file and prepares the buffer; false leaves the task without a source, also for a
 * size or rate beyond the bounds above (logged as an Error). */
bool lottie_service_task_set_source(LottieServiceTask* task, const char* path);
bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_json);
/* False before a source is set. */
bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info);
/* False before a source is set; otherwise plays in a loop at the animation's rate. */
bool lottie_service_task_start(LottieServiceTask* task);

#ifdef __cplusplus
}
#endif
