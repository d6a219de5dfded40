#pragma once

/* Types of LVGL's operating-system layer. The layer itself (lv_thread_*, lv_mutex_*,
 * lv_thread_sync_*) is provided by the port; these records only hold its handles, so one build
 * of the library works over any port. */

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*lv_thread_cb_t)(void* user_data);

typedef struct {
    void* thread;            /* the port's thread object */
    lv_thread_cb_t callback; /* body run on the thread */
    void* user_data;
} lv_thread_t;

typedef struct {
    void* mutex; /* the port's mutex object (normal, not recursive) */
} lv_mutex_t;

typedef struct {
    void* sync_thread; /* the thread waiting on the object, or none */
    bool sync_pending; /* a signal arrived while nobody waited */
} lv_thread_sync_t;

#ifdef __cplusplus
}
#endif
