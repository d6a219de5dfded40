#pragma once

#include "lottie_service.h"

#include <api_lock.h>
#include <event_loop.h>
#include <event_loop_timer.h>
#include <message_queue.h>

#include <thorvg_capi.h>

struct LottieService {
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* message_queue; /* one LottieServiceMessage */
    LottieServiceTask* tasks;        /* live tasks, for pending frame updates */
};

struct LottieServiceTask {
    LottieService* owner;
    RuvoEventLoopTimer* timer;
    uint32_t* canvas_buf;
    Tvg_Paint* tvg_paint;
    Tvg_Canvas* tvg_canvas;
    Tvg_Animation* tvg_anim;
    LottieServiceTaskCallback callback;
    void* callback_context;
    LottieServiceTaskInfo info;
    float fps;
    float max_frame;
    float current_frame;
    uint32_t last_frame_time;
    bool has_source;
    bool pushed;
    LottieServiceTask* next;
};

typedef enum {
    LottieServiceRequestTypeAlloc = 0,
    LottieServiceRequestTypeFree = 1,
    LottieServiceRequestTypeSetSource = 2,
    LottieServiceRequestTypeOverrideSlot = 3,
    LottieServiceRequestTypeGetInfo = 4,
    LottieServiceRequestTypeStart = 5,
    LottieServiceRequestTypeMax = 6,
} LottieServiceRequestType;

typedef struct {
    LottieServiceRequestType type;
    struct {
        LottieServiceTask* task;
        union {
            struct {
                LottieServiceTaskCallback callback;
                void* context;
            } alloc;
            const char* path;
            const char* slot;
            LottieServiceTaskInfo* info;
        };
    } request;
    void* result; /* LottieServiceTask** for Alloc, bool* for the others */
    RuvoApiLock* lock;
} LottieServiceMessage;

/* Where playback is after `elapsed_ms` at `fps` from `frame`: past the last frame it loops
 * back by the last frame's index as often as needed; with one frame it stays at 0. */
float lottie_service_advance_frame(float frame, uint32_t elapsed_ms, float fps, float max_frame);
