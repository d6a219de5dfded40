/*
 * Plays Lottie animations for other threads, with the ThorVG work and the changes to tasks kept on
 * one service thread, so the task list needs no lock. A public call builds a message on its own
 * stack, queues it and sleeps until the loop has run the matching handler, which writes the answer
 * through message.result. A task is allocated, given a source and then started; the start pends
 * one frame and, if there is more to play, arms a periodic timer. Both ways lead to frame_update,
 * which draws into the task's buffer and calls the task's callback on the service thread.
 */
#include "lottie_service_i.h"

#include <check.h>
#include <kernel.h>
#include <log.h>
#include <record.h>

#include <lvgl.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#define TAG "LottieSrv"

namespace {

typedef void (*LottieServiceHandler)(LottieService* service, LottieServiceMessage* message);

// Compares addresses only and never reads through the task passed in, which may already be freed.
bool task_is_live(LottieService* service, LottieServiceTask* task) {
    for (LottieServiceTask* t = service->tasks; t; t = t->next)
        if (t == task)
            return true;
    return false;
}

// Draws the frame that is due now. The position follows the time really elapsed, not the number of
// timer calls, so a late or rounded timer does not slow the animation down.
void frame_update(LottieServiceTask* task) {
    // A source can be dropped between the start and the pended frame; there is then no buffer to
    // draw into.
    if (!task->has_source)
        return;
    const uint32_t now = ruvo_get_tick();
    task->current_frame = lottie_service_advance_frame(
        task->current_frame, now - task->last_frame_time, task->fps, task->max_frame
    );
    task->last_frame_time = now;
    tvg_animation_set_frame(task->tvg_anim, roundf(task->current_frame));
    tvg_canvas_update(task->tvg_canvas);
    tvg_canvas_draw(task->tvg_canvas, true);
    // Waits until the drawing is finished, so the callback reads a complete frame.
    tvg_canvas_sync(task->tvg_canvas);
    task->callback(task->canvas_buf, task->callback_context);
}

void timer_callback(void* context) {
    frame_update((LottieServiceTask*)context);
}

// Names the task of a pended first frame. It is allocated on the heap because it outlives the
// start request, and pending_frame frees it whether or not the task still exists.
struct PendingFrame {
    LottieService* service;
    LottieServiceTask* task;
};

/* A task freed meanwhile is no longer on the list. */
void pending_frame(void* context) {
    PendingFrame* pending = (PendingFrame*)context;
    if (task_is_live(pending->service, pending->task))
        frame_update(pending->task);
    free(pending);
}

// Brings the task back to the state without a source; also fine when there was none. The timer
// stops before the buffer goes, and has_source keeps frame_update away from a canvas whose target
// has been freed.
void drop_source(LottieServiceTask* task) {
    ruvo_event_loop_timer_stop(task->timer);
    task->has_source = false;
    free(task->canvas_buf);
    task->canvas_buf = nullptr;
    memset(&task->info, 0, sizeof(task->info));
}

void handle_alloc(LottieService* service, LottieServiceMessage* message) {
    // Zeroed memory is the initial state: no source, no buffer, and the picture not yet pushed to
    // the canvas.
    LottieServiceTask* task = (LottieServiceTask*)calloc(1, sizeof(LottieServiceTask));
    ruvo_check(task);
    task->owner = service;
    task->timer =
        ruvo_event_loop_timer_alloc(service->event_loop, timer_callback, RuvoEventLoopTimerTypePeriodic, task);
    task->tvg_anim = tvg_lottie_animation_new();
    ruvo_check(task->tvg_anim);
    task->tvg_paint = tvg_animation_get_picture(task->tvg_anim);
    task->tvg_canvas = tvg_swcanvas_create();
    ruvo_check(task->tvg_canvas);
    task->callback = message->request.alloc.callback;
    task->callback_context = message->request.alloc.context;
    task->next = service->tasks;
    service->tasks = task;
    *(LottieServiceTask**)message->result = task;
}

void handle_free(LottieService* service, LottieServiceMessage* message) {
    LottieServiceTask* task = message->request.task;
    // Walks the links rather than the tasks, so the head of the list needs no special case. Once
    // unlinked, the task is no longer found by a frame still pending for it.
    for (LottieServiceTask** link = &service->tasks; *link; link = &(*link)->next) {
        if (*link == task) {
            *link = task->next;
            break;
        }
    }
    ruvo_event_loop_timer_free(task->timer);
    tvg_animation_del(task->tvg_anim);
    tvg_canvas_destroy(task->tvg_canvas);
    free(task->canvas_buf);
    free(task);
}

// Loads the file and prepares buffer and canvas. The old source is dropped first, so a refused
// file does not leave the previous one playing. A failure may return with the new buffer already
// allocated; handle_set_source then drops it.
bool set_source(LottieServiceTask* task, const char* path) {
    drop_source(task);
    float width = 0, height = 0, frames = 0, duration = 0;
    if (tvg_picture_load(task->tvg_paint, path) != TVG_RESULT_SUCCESS ||
        tvg_picture_get_size(task->tvg_paint, &width, &height) != TVG_RESULT_SUCCESS ||
        tvg_animation_get_total_frame(task->tvg_anim, &frames) != TVG_RESULT_SUCCESS ||
        tvg_animation_get_duration(task->tvg_anim, &duration) != TVG_RESULT_SUCCESS)
        return false;
    /* No frames or no duration would give a 0 ms timer that spins this thread. */
    if (!(frames >= 1) || !(duration > 0)) {
        RUVO_LOG_E(TAG, "No frames to play in %s", path);
        return false;
    }
    /* The file's size becomes the buffer: nothing below a pixel (a negative size reads as a
     * huge one) and nothing larger than a display. */
    if (!(width >= 1 && width <= LOTTIE_SERVICE_WIDTH_MAX) ||
        !(height >= 1 && height <= LOTTIE_SERVICE_HEIGHT_MAX)) {
        RUVO_LOG_E(
            TAG,
            "Unsupported size %.0fx%.0f of %s. Must be within %dx%d",
            (double)width,
            (double)height,
            path,
            LOTTIE_SERVICE_WIDTH_MAX,
            LOTTIE_SERVICE_HEIGHT_MAX
        );
        return false;
    }
    // 60 frames in 2 seconds give 30 frames per second and a period of 33.3 ms. The check above
    // has ruled out a division by zero.
    const float fps = frames / duration;
    const float period = 1000.0f / fps;
    // The timer takes whole milliseconds, so a period below 1 would become 0: 2000 frames per
    // second give 0.5 and are refused, 1000 are just accepted. Written as a negated range so that
    // NaN is refused too.
    if (!(period >= 1.0f && period <= (float)LOTTIE_SERVICE_PERIOD_MAX_MS)) {
        RUVO_LOG_E(TAG, "Unsupported frame rate %.3f of %s: no timer period", (double)fps, path);
        return false;
    }
    // Frames count from 0, so the last of 60 is number 59.
    task->max_frame = frames - 1;
    task->fps = fps;

    const uint32_t w = (uint32_t)width, h = (uint32_t)height;
    // LVGL gives the stride in bytes, while ThorVG takes it in pixels of four bytes each. It may
    // exceed the width, so the buffer is allocated by stride.
    const uint32_t stride = lv_draw_buf_width_to_stride(w, LV_COLOR_FORMAT_ARGB8888) / 4;
    ruvo_check(stride >= w);
    task->canvas_buf = (uint32_t*)calloc((size_t)stride * h, 4);
    if (!task->canvas_buf)
        return false;
    task->info.canvas_width = (int32_t)w;
    task->info.canvas_height = (int32_t)h;
    task->info.canvas_buf_size = (size_t)w * h * 4;
    if (tvg_swcanvas_set_target(task->tvg_canvas, task->canvas_buf, stride, w, h, TVG_COLORSPACE_ARGB8888) !=
        TVG_RESULT_SUCCESS)
        return false;
    /* A second source reloads the same picture, which the canvas draws already. */
    if (!task->pushed) {
        if (tvg_canvas_push(task->tvg_canvas, task->tvg_paint) != TVG_RESULT_SUCCESS)
            return false;
        task->pushed = true;
    }
    task->current_frame = 0;
    // Set last, when buffer, target and canvas are all ready, since frame_update and handle_start
    // rely on this flag alone.
    task->has_source = true;
    return true;
}

void handle_set_source(LottieService* service, LottieServiceMessage* message) {
    (void)service;
    LottieServiceTask* task = message->request.task;
    const bool ok = set_source(task, message->request.path);
    if (!ok)
        drop_source(task);
    *(bool*)message->result = ok;
}

void handle_override_slot(LottieService* service, LottieServiceMessage* message) {
    (void)service;
    *(bool*)message->result =
        tvg_lottie_animation_override(message->request.task->tvg_anim, message->request.slot) ==
        TVG_RESULT_SUCCESS;
}

void handle_get_info(LottieService* service, LottieServiceMessage* message) {
    (void)service;
    // Without a source the caller's info is left as it was and the answer is false.
    LottieServiceTask* task = message->request.task;
    if (task->has_source)
        *message->request.info = task->info;
    *(bool*)message->result = task->has_source;
}

void handle_start(LottieService* service, LottieServiceMessage* message) {
    LottieServiceTask* task = message->request.task;
    *(bool*)message->result = task->has_source;
    if (!task->has_source)
        return;
    // Playback time counts from here, so the time between loading and starting does not skip
    // frames.
    task->last_frame_time = ruvo_get_tick();
    // A file with a single frame has max_frame 0 and needs no timer; the pended frame below draws
    // it once.
    if (ceilf(task->max_frame) > 0)
        ruvo_event_loop_timer_start(task->timer, (uint32_t)(1000.0f / task->fps));
    /* After this request returns, so the caller is not waiting when the callback runs. */
    PendingFrame* pending = (PendingFrame*)malloc(sizeof(PendingFrame));
    ruvo_check(pending);
    pending->service = service;
    pending->task = task;
    ruvo_event_loop_pend_callback(service->event_loop, pending_frame, pending);
}

// Indexed by the request type, so the order must follow the enumeration.
const LottieServiceHandler handlers[LottieServiceRequestTypeMax] = {
    handle_alloc,
    handle_free,
    handle_set_source,
    handle_override_slot,
    handle_get_info,
    handle_start,
};

// Serves one request per call. The lock is released only after the handler, because result, path
// and info point into the memory of the caller, who may return as soon as it is unlocked.
void message_callback(void* object, void* context) {
    (void)object;
    LottieService* service = (LottieService*)context;
    LottieServiceMessage message;
    ruvo_check(ruvo_message_queue_get(service->message_queue, &message, 0) == RuvoStatusOk);
    ruvo_check(message.type < LottieServiceRequestTypeMax);
    handlers[message.type](service, &message);
    ruvo_api_lock_unlock(message.lock);
}

// Blocks until the request was handled. It must not be called from the service thread, and so not
// from a frame callback: the loop that would release the lock would be the one waiting for it.
void send(LottieService* service, LottieServiceMessage* message) {
    // The queue takes a copy of the message, so the lock has to be in it before the put.
    message->lock = ruvo_api_lock_alloc();
    ruvo_check(ruvo_message_queue_put(service->message_queue, message, RuvoWaitForever) == RuvoStatusOk);
    ruvo_api_lock_wait_and_free(message->lock);
}

// The argument is stored as path whatever its kind; the handlers for slots and info read the same
// storage under their own names. The info handler writes through it, so that argument must point
// to writable memory.
bool send_task_request(LottieServiceRequestType type, LottieServiceTask* task, const void* argument) {
    ruvo_check(task);
    LottieServiceMessage message = {};
    message.type = type;
    message.request.task = task;
    message.request.path = (const char*)argument;
    bool result = false;
    message.result = &result;
    send(task->owner, &message);
    return result;
}

} // namespace

// Moves the position on and wraps it into the range up to and including max_frame. With max_frame
// 59, position 58 and 100 ms at 30 frames per second give 61, which wraps to 2; exactly 59 stays,
// so the last frame is shown.
float lottie_service_advance_frame(float frame, uint32_t elapsed_ms, float fps, float max_frame) {
    frame += (float)elapsed_ms / 1000.0f * fps;
    // Also avoids the division by zero below for a file with one frame.
    if (!(max_frame > 0))
        return 0;
    if (frame > max_frame)
        frame -= max_frame * ceilf((frame - max_frame) / max_frame);
    return frame;
}

extern "C" int32_t lottie_srv(void* context) {
    (void)context;
    LottieService* service = (LottieService*)calloc(1, sizeof(LottieService));
    ruvo_check(service);
    service->event_loop = ruvo_event_loop_alloc();
    // Room for one message: further callers wait in the put until the loop has taken it.
    service->message_queue = ruvo_message_queue_alloc(1, sizeof(LottieServiceMessage));
    ruvo_event_loop_subscribe_message_queue(
        service->event_loop, service->message_queue, RuvoEventLoopEventIn, message_callback, service
    );
    // Zero worker threads, so the drawing is done on this thread. The record is created only
    // afterwards, so whoever finds it meets an initialised engine and a subscribed queue.
    ruvo_check(tvg_engine_init(TVG_ENGINE_SW, 0) == TVG_RESULT_SUCCESS);
    ruvo_record_create(RECORD_LOTTIE, service);
    ruvo_event_loop_run(service->event_loop);
    return 0;
}

LottieServiceTask* lottie_service_task_alloc(
    LottieService* service, LottieServiceTaskCallback callback, void* context
) {
    ruvo_check(service);
    ruvo_check(callback);
    LottieServiceMessage message = {};
    message.type = LottieServiceRequestTypeAlloc;
    message.request.alloc.callback = callback;
    message.request.alloc.context = context;
    LottieServiceTask* task = nullptr;
    message.result = &task;
    send(service, &message);
    return task;
}

void lottie_service_task_free(LottieServiceTask* task) {
    send_task_request(LottieServiceRequestTypeFree, task, nullptr);
}

bool lottie_service_task_set_source(LottieServiceTask* task, const char* path) {
    ruvo_check(path);
    return send_task_request(LottieServiceRequestTypeSetSource, task, path);
}

bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_json) {
    ruvo_check(slot_json);
    return send_task_request(LottieServiceRequestTypeOverrideSlot, task, slot_json);
}

bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info) {
    ruvo_check(info);
    return send_task_request(LottieServiceRequestTypeGetInfo, task, info);
}

bool lottie_service_task_start(LottieServiceTask* task) {
    return send_task_request(LottieServiceRequestTypeStart, task, nullptr);
}
