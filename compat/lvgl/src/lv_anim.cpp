/* Animations, driven by one timer at the refresh period. */

#include "lv_internal.h"

#include <limits.h>

// Keeps running animations as heap copies in a growing pointer array and advances them from one
// LVGL timer. A caller fills a descriptor and lv_anim_start copies it into the list; timer runs
// then add the elapsed ticks to its time, let the path callback turn that time into a value, and
// pass the value to the exec callbacks when it changes. At the end an animation repeats, plays
// backwards or is freed. Callbacks may start or delete animations, so the loop tracks list changes
// and checks membership before touching an animation again.
static void anim_timer_cb(lv_timer_t* t);

void lv_anim_core_init(void) {
    // The timer joins the ordinary timer list, so lv_timer_core_deinit is what frees it.
    lv_global.anim_timer = lv_timer_create(anim_timer_cb, LV_DEF_REFR_PERIOD, nullptr);
}

void lv_anim_core_deinit(void) {
    lv_anim_delete_all();
    free(lv_global.anims);
    lv_global.anims = nullptr;
    lv_global.anim_cap = 0;
}

void lv_anim_init(lv_anim_t* a) {
    memset(a, 0, sizeof(*a));
    a->duration = 500;
    a->forward_duration = 500;
    a->start_value = 0;
    a->end_value = 100;
    a->repeat_cnt = 1;
    a->path_cb = lv_anim_path_linear;
    a->early_apply = 1;
    // INT32_MIN stands for "no value applied yet", so the first computed value counts as a change
    // and reaches the exec callbacks.
    a->current_value = INT32_MIN;
}

void lv_anim_set_var(lv_anim_t* a, void* var) {
    a->var = var;
}

void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb) {
    a->exec_cb = exec_cb;
}

void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb) {
    a->custom_exec_cb = exec_cb;
}

void lv_anim_set_duration(lv_anim_t* a, uint32_t duration) {
    a->duration = (int32_t)duration;
}

void lv_anim_set_time(lv_anim_t* a, uint32_t duration) {
    lv_anim_set_duration(a, duration);
}

void lv_anim_set_delay(lv_anim_t* a, uint32_t delay) {
    // A delay is stored as negative time: 300 ms gives -300, and the animation begins once the
    // elapsed ticks have raised it to 0.
    a->act_time = -(int32_t)delay;
}

void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end) {
    a->start_value = start;
    // Forgets the last applied value, so the new range is applied even if its first result equals
    // the old one.
    a->current_value = INT32_MIN;
    a->end_value = end;
}

void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb) {
    a->path_cb = path_cb;
}

void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb) {
    a->start_cb = start_cb;
}

void lv_anim_set_get_value_cb(lv_anim_t* a, lv_anim_get_value_cb_t get_value_cb) {
    a->get_value_cb = get_value_cb;
}

void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb) {
    a->completed_cb = completed_cb;
}

void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb) {
    a->deleted_cb = deleted_cb;
}

void lv_anim_set_reverse_duration(lv_anim_t* a, uint32_t duration) {
    a->reverse_duration = duration;
}

void lv_anim_set_reverse_delay(lv_anim_t* a, uint32_t delay) {
    a->reverse_delay = delay;
}

void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration) {
    a->reverse_duration = duration;
}

void lv_anim_set_playback_time(lv_anim_t* a, uint32_t duration) {
    a->reverse_duration = duration;
}

void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay) {
    a->reverse_delay = delay;
}

void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt) {
    a->repeat_cnt = cnt;
}

void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay) {
    a->repeat_delay = delay;
}

void lv_anim_set_early_apply(lv_anim_t* a, bool en) {
    a->early_apply = en ? 1 : 0;
}

void lv_anim_set_user_data(lv_anim_t* a, void* user_data) {
    a->user_data = user_data;
}

void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    a->parameter.bezier3.x1 = x1;
    a->parameter.bezier3.y1 = y1;
    a->parameter.bezier3.x2 = x2;
    a->parameter.bezier3.y2 = y2;
}

void* lv_anim_get_user_data(const lv_anim_t* a) {
    return a->user_data;
}

static void anim_list_remove_at(uint32_t i) {
    memmove(
        &lv_global.anims[i],
        &lv_global.anims[i + 1],
        (lv_global.anim_cnt - i - 1) * sizeof(lv_anim_t*)
    );
    // The count drops before the flag is raised; the timer loop reads that flag to learn that its
    // index may now point at another animation.
    lv_global.anim_cnt--;
    lv_global.anim_list_changed = true;
}

lv_anim_t* lv_anim_start(const lv_anim_t* a) {
    // Starting an animation on the same variable and callback replaces the old one. This happens
    // before the allocations, so the old one is gone even when null is returned. A null variable
    // acts as a wildcard here and removes every animation with this callback.
    if (a->exec_cb)
        lv_anim_delete(a->var, a->exec_cb);
    if (lv_global.anim_cnt == lv_global.anim_cap) {
        // Capacity starts at 8 and doubles: 8, 16, 32. If realloc fails, the old array and
        // capacity remain valid.
        uint32_t cap = lv_global.anim_cap ? lv_global.anim_cap * 2 : 8;
        lv_anim_t** n = (lv_anim_t**)realloc(lv_global.anims, cap * sizeof(lv_anim_t*));
        if (!n)
            return nullptr;
        lv_global.anims = n;
        lv_global.anim_cap = cap;
    }
    lv_anim_t* na = (lv_anim_t*)malloc(sizeof(lv_anim_t));
    if (!na)
        return nullptr;
    *na = *a;
    // Keeps the forward length, because duration is swapped with reverse_duration whenever the
    // direction turns.
    na->forward_duration = na->duration;
    // Taking the current round marks the animation as already handled, so one started from a
    // callback waits for the next timer run.
    na->run_round = lv_global.anim_run_round;
    na->last_timer_run = lv_tick_get();
    na->start_cb_called = 0;
    na->reverse_play_in_progress = 0;
    lv_global.anims[lv_global.anim_cnt++] = na;
    lv_global.anim_list_changed = true;
    // Shows the start value at once, even during a delay. current_value is left alone, so the
    // first timed value is still sent.
    if (na->early_apply) {
        if (na->exec_cb && na->var)
            na->exec_cb(na->var, na->start_value);
        if (na->custom_exec_cb)
            na->custom_exec_cb(na, na->start_value);
    }
    return na;
}

static bool anim_matches(const lv_anim_t* a, void* var, lv_anim_exec_xcb_t exec_cb) {
    // Null is a wildcard on either side; null for both matches every animation.
    return (a->var == var || var == nullptr) && (a->exec_cb == exec_cb || exec_cb == nullptr);
}

bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb) {
    bool del = false;
    uint32_t i = 0;
    while (i < lv_global.anim_cnt) {
        lv_anim_t* a = lv_global.anims[i];
        if (anim_matches(a, var, exec_cb)) {
            // Unlisted before the callback and freed after it, so the callback can still read the
            // animation but no search finds it.
            anim_list_remove_at(i);
            if (a->deleted_cb)
                a->deleted_cb(a);
            free(a);
            del = true;
            i = 0; /* a deleted callback may have changed the list */
        } else {
            i++;
        }
    }
    return del;
}

void lv_anim_delete_all(void) {
    // Takes from the end, so no pointers need to be moved. Deleted callbacks are not called on
    // this path.
    while (lv_global.anim_cnt) {
        lv_anim_t* a = lv_global.anims[lv_global.anim_cnt - 1];
        anim_list_remove_at(lv_global.anim_cnt - 1);
        free(a);
    }
}

lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb) {
    for (uint32_t i = 0; i < lv_global.anim_cnt; i++)
        if (anim_matches(lv_global.anims[i], var, exec_cb))
            return lv_global.anims[i];
    return nullptr;
}

uint16_t lv_anim_count_running(void) {
    return (uint16_t)lv_global.anim_cnt;
}

uint32_t lv_anim_speed_clamped(uint32_t speed, uint32_t min_time, uint32_t max_time) {
    (void)speed;
    return min_time < max_time ? (min_time + max_time) / 2 : min_time;
}

static int32_t anim_value(const lv_anim_t* a, int32_t step) {
    // The step is a fraction of LV_ANIM_RESOLUTION, and the shift divides by it. With a shift of
    // 10, step 512 from 0 to 100 gives 51200 >> 10 = 50. The 64-bit product keeps large ranges
    // from overflowing in the multiplication.
    int64_t v = ((int64_t)step * (a->end_value - a->start_value)) >> LV_ANIM_RES_SHIFT;
    return (int32_t)(v + a->start_value);
}

int32_t lv_anim_path_linear(const lv_anim_t* a) {
    // lv_map clamps at both ends, so the last step yields exactly end_value, and a duration of 0
    // goes straight to the end without a division.
    int32_t step = lv_map(a->act_time, 0, a->duration, 0, LV_ANIM_RESOLUTION);
    return anim_value(a, step);
}

int32_t lv_anim_path_ease_in(const lv_anim_t* a) {
    int32_t t = lv_map(a->act_time, 0, a->duration, 0, LV_BEZIER_VAL_MAX);
    // Low control heights of 50 and 100 hold the value near the start for most of the time and
    // leave the rise to the end.
    return anim_value(a, lv_bezier3(t, 0, 50, 100, LV_BEZIER_VAL_MAX));
}

int32_t lv_anim_path_ease_out(const lv_anim_t* a) {
    int32_t t = lv_map(a->act_time, 0, a->duration, 0, LV_BEZIER_VAL_MAX);
    return anim_value(a, lv_bezier3(t, 0, 900, 950, LV_BEZIER_VAL_MAX));
}

int32_t lv_anim_path_ease_in_out(const lv_anim_t* a) {
    int32_t t = lv_map(a->act_time, 0, a->duration, 0, LV_BEZIER_VAL_MAX);
    return anim_value(a, lv_bezier3(t, 0, 50, 952, LV_BEZIER_VAL_MAX));
}

int32_t lv_anim_path_overshoot(const lv_anim_t* a) {
    int32_t t = lv_map(a->act_time, 0, a->duration, 0, LV_BEZIER_VAL_MAX);
    // The second control height lies above the full scale, so the value passes end_value and then
    // returns to it.
    return anim_value(a, lv_bezier3(t, 0, 1000, 1300, LV_BEZIER_VAL_MAX));
}

int32_t lv_anim_path_step(const lv_anim_t* a) {
    return a->act_time >= a->duration ? a->end_value : a->start_value;
}

int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a) {
    int32_t t = lv_map(a->act_time, 0, a->duration, 0, LV_BEZIER_VAL_MAX);
    const lv_anim_bezier3_para_t* p = &a->parameter.bezier3;
    return anim_value(a, lv_cubic_bezier(t, p->x1, p->y1, p->x2, p->y2));
}

static void anim_completed(lv_anim_t* a) {
    // Only a finished forward run uses up a repeat; the reverse run belongs to the same cycle.
    // With a count of 1 and a reverse duration, the forward end lowers it to 0, the reverse run
    // still plays, and its end completes the animation.
    if (!a->reverse_play_in_progress && a->repeat_cnt > 0 &&
        a->repeat_cnt != LV_ANIM_REPEAT_INFINITE)
        a->repeat_cnt--;
    if (a->repeat_cnt == 0 && (a->reverse_duration == 0 || a->reverse_play_in_progress)) {
        for (uint32_t i = 0; i < lv_global.anim_cnt; i++) {
            if (lv_global.anims[i] == a) {
                // Unlisted before the callbacks, so a completed callback can start a new animation
                // on the same variable without deleting this one, which is still in use until the
                // free.
                anim_list_remove_at(i);
                break;
            }
        }
        if (a->completed_cb)
            a->completed_cb(a);
        if (a->deleted_cb)
            a->deleted_cb(a);
        free(a);
        return;
    }
    // Carries the time past the end into the next round: a 500 ms run seen at 520 restarts at 20,
    // less the repeat delay.
    int32_t over_time = a->act_time > a->duration ? a->act_time - a->duration : 0;
    a->act_time = over_time - (int32_t)a->repeat_delay;
    if (a->reverse_duration != 0) {
        // Turning from forward to reverse waits for the reverse delay and drops the overrun;
        // turning back keeps the time set above.
        if (!a->reverse_play_in_progress)
            a->act_time = -(int32_t)a->reverse_delay;
        a->reverse_play_in_progress = a->reverse_play_in_progress ? 0 : 1;
        // Reverse play swaps the end points and the two durations, so path callbacks need no
        // notion of direction. The next turn swaps them back.
        int32_t tmp = a->start_value;
        a->start_value = a->end_value;
        a->end_value = tmp;
        tmp = a->duration;
        a->duration = (int32_t)a->reverse_duration;
        a->reverse_duration = (uint32_t)tmp;
    }
}

static bool anim_is_listed(const lv_anim_t* a) {
    for (uint32_t i = 0; i < lv_global.anim_cnt; i++)
        if (lv_global.anims[i] == a)
            return true;
    return false;
}

static void anim_timer_cb(lv_timer_t* t) {
    (void)t;
    // Flipping the round makes every listed animation due once; storing it in the animation lets
    // the loop restart without advancing any of them twice.
    lv_global.anim_run_round = !lv_global.anim_run_round;
    uint32_t i = 0;
    while (i < lv_global.anim_cnt) {
        lv_anim_t* a = lv_global.anims[i];
        lv_global.anim_list_changed = false;
        if (a->run_round != lv_global.anim_run_round) {
            a->run_round = lv_global.anim_run_round;
            uint32_t now = lv_tick_get();
            // Unsigned subtraction gives the right elapsed time even when the tick counter wraps.
            a->act_time += (int32_t)(now - a->last_timer_run);
            a->last_timer_run = now;
            if (!a->start_cb_called && a->act_time >= 0) {
                a->start_cb_called = 1;
                if (a->start_cb)
                    a->start_cb(a);
            }
            // The start callback may have deleted this animation, so after a list change it is
            // looked up by address before its fields are read.
            if (!lv_global.anim_list_changed || anim_is_listed(a)) {
                if (a->act_time >= 0) {
                    int32_t original = a->act_time;
                    // The path callback sees at most the full duration; the real time is kept
                    // aside for the overrun calculation.
                    if (a->act_time > a->duration)
                        a->act_time = a->duration;
                    int32_t before = a->act_time;
                    int32_t v = a->path_cb ? a->path_cb(a) : a->end_value;
                    if (v != a->current_value) {
                        a->current_value = v;
                        if (a->exec_cb)
                            a->exec_cb(a->var, v);
                        if (anim_is_listed(a) && a->custom_exec_cb)
                            a->custom_exec_cb(a, v);
                    }
                    if (anim_is_listed(a)) {
                        // The real time is put back only if the callbacks left act_time alone, so
                        // a position they set themselves survives.
                        if (a->act_time == before)
                            a->act_time = original;
                        if (a->act_time >= a->duration)
                            anim_completed(a);
                    }
                }
            }
        }
        // Indexes are unreliable after a change, so the scan starts over; animations already
        // handled in this round are passed by.
        if (lv_global.anim_list_changed)
            i = 0;
        else
            i++;
    }
}
