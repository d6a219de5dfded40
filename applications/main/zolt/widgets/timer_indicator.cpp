/*
 * Extends AnimImage with one looping animation per state and, when the state goes from WorkBig to
 * Work, a one-shot transition during which the width shrinks. Paths come in through
 * timer_indicator_set_anim_sources before a state is chosen; selecting a state whose path is null
 * fails a check. The state field ties the steps together: it tells which change is under way and
 * which loop to load once the transition ends.
 */
#include "timer_indicator_i.h"

#include <check.h>

#include <stdlib.h>
#include <string.h>

// Start width, end width and duration: the word narrows from 70 to 40 pixels in 666 ms.
const TimerIndicatorTransitionPreset
    timer_indicator_transition_presets[TimerIndicatorTransitionCount] = {
        {70, 40, 666}, /* OffToSimple */
};

namespace {

char* timer_indicator_copy(const char* path) {
    if (!path)
        return nullptr;
    char* copy = strdup(path);
    ruvo_check(copy);
    return copy;
}

void timer_indicator_width(void* var, int32_t value) {
    lv_obj_set_width((lv_obj_t*)var, value);
}

void timer_indicator_load(TimerIndicator* indicator, const char* path, bool loop) {
    ruvo_check(path);
    anim_image_set_source(&indicator->base, path);
    anim_image_set_loop(&indicator->base, loop);
}

// The state field already holds the target here, so it picks the loop that follows. The animation
// left the width fixed at end_width, hence the return to fitting the content.
void timer_indicator_transition_done(lv_anim_t* a) {
    TimerIndicator* indicator = (TimerIndicator*)a->var;
    timer_indicator_load(indicator, indicator->states[indicator->state], true);
    lv_obj_set_width(&indicator->base.base.base, LV_SIZE_CONTENT);
}

// The count, 4, equals no real state, so the first timer_indicator_set_state cannot pass for a
// change from WorkBig.
void timer_indicator_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    ((TimerIndicator*)obj)->state = TimerIndicatorStateCount;
}

void timer_indicator_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    TimerIndicator* indicator = (TimerIndicator*)obj;
    lv_anim_delete(indicator, timer_indicator_width);
    for (char* path : indicator->states)
        free(path);
    for (char* path : indicator->transitions)
        free(path);
}

} // namespace

const lv_obj_class_t timer_indicator_lvgl_class = {
    .base_class = &anim_image_lvgl_class,
    .constructor_cb = timer_indicator_constructor,
    .destructor_cb = timer_indicator_destructor,
    .event_cb = nullptr,
    .name = "widget-timer-indicator",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TimerIndicator),
    .theme_inheritable = 0,
};

TimerIndicator* timer_indicator_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&timer_indicator_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (TimerIndicator*)obj;
}

// Only stores copies; the picture changes at the next load. LVGL zeroes a new object, so on the
// first call free gets null and does nothing.
void timer_indicator_set_anim_sources(
    TimerIndicator* indicator, const TimerIndicatorAnimSources* sources
) {
    ruvo_check(indicator);
    ruvo_check(sources);
    for (uint32_t i = 0; i < TimerIndicatorStateCount; i++) {
        free(indicator->states[i]);
        indicator->states[i] = timer_indicator_copy(sources->states[i]);
    }
    for (uint32_t i = 0; i < TimerIndicatorTransitionCount; i++) {
        free(indicator->transitions[i]);
        indicator->transitions[i] = timer_indicator_copy(sources->transitions[i]);
    }
}

void timer_indicator_set_state(TimerIndicator* indicator, TimerIndicatorState state) {
    ruvo_check(indicator);
    ruvo_check(state < TimerIndicatorStateCount);
    lv_obj_t* obj = &indicator->base.base.base;
    const uint8_t previous = indicator->state;
    indicator->state = state;
    // Drops a running transition with its completion callback, which would otherwise reload and
    // resize later. Setting Work again midway finds Work as the previous state and cuts straight
    // to the loop.
    lv_anim_delete(indicator, timer_indicator_width);
    if (previous == TimerIndicatorStateWorkBig && state == TimerIndicatorStateWork) {
        const TimerIndicatorTransitionPreset* p =
            &timer_indicator_transition_presets[TimerIndicatorTransitionOffToSimple];
        timer_indicator_load(
            indicator, indicator->transitions[TimerIndicatorTransitionOffToSimple], false
        );
        lv_obj_set_width(obj, p->start_width);
        lv_anim_t a;
        lv_anim_init(&a);
        lv_anim_set_var(&a, indicator);
        lv_anim_set_exec_cb(&a, timer_indicator_width);
        lv_anim_set_values(&a, p->start_width, p->end_width);
        lv_anim_set_duration(&a, p->duration_ms);
        lv_anim_set_path_cb(&a, lv_anim_path_custom_bezier3);
        // In units of 1/1024: control points near (0.3, 0) and (0.3, 1), so most of the shrinking
        // comes early and the end is slow.
        lv_anim_set_bezier3_param(&a, 307, 0, 307, 1024);
        lv_anim_set_completed_cb(&a, timer_indicator_transition_done);
        lv_anim_start(&a);
        return;
    }
    timer_indicator_load(indicator, indicator->states[state], true);
    lv_obj_set_width(obj, LV_SIZE_CONTENT);
}

AnimImage* timer_indicator_get_anim_image(TimerIndicator* indicator) {
    ruvo_check(indicator);
    return &indicator->base;
}
