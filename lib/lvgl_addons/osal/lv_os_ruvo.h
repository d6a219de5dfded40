#pragma once

/* LVGL's operating-system layer over the core runtime (RuvoThread, RuvoMutex, thread flag 1
 * for the thread-sync objects). Link the object library lvgl_osal beside lvgl. */

#include "lvgl.h"

#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* LVGL priorities Lowest, Low, Mid, High, Highest as core priorities */
extern const RuvoThreadPriority lv_prio_map[5];

#ifdef __cplusplus
}
#endif
