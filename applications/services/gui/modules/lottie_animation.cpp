/*
 * Shows a Lottie animation rendered by a service on another thread. The widget owns a service task
 * and a pixel buffer; setting a source sizes the buffer from the task's information, attaches it
 * to an LVGL canvas and starts the task. Each finished frame is then copied into that buffer under
 * the LVGL lock, which also protects the buffer while it is replaced.
 */
#include "lottie_animation_i.h"

#include <check.h>
#include <log.h>
#include <record.h>

#include <stdlib.h>
#include <string.h>

#define TAG "LottieAnimation"

namespace {

/* On the Lottie service's thread: never waits long for the GUI, which may be waiting for the
 * service. */
void lottie_animation_frame(const void* buffer, void* context) {
    LottieAnimation* animation = (LottieAnimation*)context;
    // A frame that cannot get the lock in time is dropped, and the canvas keeps showing the
    // previous one.
    if (lv_lock_timeout(LOTTIE_ANIMATION_LOCK_TIMEOUT) != LV_RESULT_OK)
        return;
    // Null until a source has been accepted, as LVGL zeroes new objects.
    if (animation->canvas_buf) {
        memcpy(animation->canvas_buf, buffer, animation->canvas_buf_size);
        lv_obj_invalidate(animation->canvas);
    }
    lv_unlock();
}

void lottie_animation_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    LottieAnimation* animation = (LottieAnimation*)obj;
    animation->service = (LottieService*)ruvo_record_open(RECORD_LOTTIE);
    animation->canvas = lv_canvas_create(obj);
    // Created last, so a callback finds the canvas in place.
    animation->lottie_task =
        lottie_service_task_alloc(animation->service, lottie_animation_frame, animation);
}

// The LVGL lock must be held throughout the deletion: the inner canvas is already gone here, and a
// frame callback that got the lock would still use it.
void lottie_animation_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    LottieAnimation* animation = (LottieAnimation*)obj;
    /* Once the task is freed no callback can come, so the buffer can go. */
    lottie_service_task_free(animation->lottie_task);
    animation->lottie_task = nullptr;
    free(animation->canvas_buf);
    animation->canvas_buf = nullptr;
    // Closed last, since freeing the task still needs the service.
    ruvo_record_close(RECORD_LOTTIE);
}

} // namespace

const lv_obj_class_t lottie_animation_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = lottie_animation_constructor,
    .destructor_cb = lottie_animation_destructor,
    .event_cb = nullptr,
    .name = "widget-lottie-animation",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(LottieAnimation),
    .theme_inheritable = 0,
};

LottieAnimation* lottie_animation_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&lottie_animation_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (LottieAnimation*)obj;
}

void lottie_animation_free(LottieAnimation* animation) {
    ruvo_check(animation);
    lv_obj_delete(&animation->base.base);
}

Widget* lottie_animation_get_base(LottieAnimation* animation) {
    ruvo_check(animation);
    return &animation->base;
}

// Call with the LVGL lock held, so that no frame is copied while the buffer changes. The task
// takes the source first because the canvas size comes from it. If the size check or the
// allocation fails, the old buffer and picture stay, though the task already has the new source.
bool lottie_animation_set_source(LottieAnimation* animation, const char* path) {
    ruvo_check(animation);
    ruvo_check(path);
    if (!lottie_service_task_set_source(animation->lottie_task, path))
        return false;
    LottieServiceTaskInfo info;
    if (!lottie_service_task_get_info(animation->lottie_task, &info))
        return false;
    /* The service takes up to the larger display; this view shows one display. */
    lv_display_t* display = lv_obj_get_display(&animation->base.base);
    const int32_t width = lv_display_get_horizontal_resolution(display);
    const int32_t height = lv_display_get_vertical_resolution(display);
    // A size equal to the display's is accepted; one pixel more on either axis is refused.
    if (info.canvas_width > width || info.canvas_height > height) {
        RUVO_LOG_E(
            TAG,
            "Unsupported size %ldx%ld of %s. Must be within %ldx%ld",
            (long)info.canvas_width,
            (long)info.canvas_height,
            path,
            (long)width,
            (long)height
        );
        return false;
    }
    // The result goes to a local first: when realloc fails the old block is still valid and still
    // owned by the widget. The first call, with a null pointer, simply allocates.
    uint8_t* buf = (uint8_t*)realloc(animation->canvas_buf, info.canvas_buf_size);
    if (!buf)
        return false;
    // Zero is fully transparent in ARGB8888, so nothing shows until the first frame arrives.
    memset(buf, 0, info.canvas_buf_size);
    animation->canvas_buf = buf;
    animation->canvas_buf_size = info.canvas_buf_size;
    lv_canvas_set_buffer(
        animation->canvas, buf, info.canvas_width, info.canvas_height, LV_COLOR_FORMAT_ARGB8888
    );
    // The frames' colours are already multiplied by alpha. Without the flag LVGL would multiply
    // again, turning half-transparent white, stored as 128, into about 64 and darkening soft
    // edges. It comes after the buffer is set because that call initialises the flags anew.
    lv_draw_buf_set_flag(lv_canvas_get_draw_buf(animation->canvas), LV_IMAGE_FLAGS_PREMULTIPLIED);
    return lottie_service_task_start(animation->lottie_task);
}

// Hands the JSON to the task as it is; the result is the service's own.
bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot_json) {
    ruvo_check(animation);
    ruvo_check(slot_json);
    return lottie_service_task_override_slot(animation->lottie_task, slot_json);
}
