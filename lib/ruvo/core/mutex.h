#pragma once

/* Mutex with priority inheritance; the recursive kind counts nested acquisitions. */

#include "core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RuvoMutexTypeNormal = 0,
    RuvoMutexTypeRecursive = 1,
} RuvoMutexType;

typedef struct RuvoMutex RuvoMutex;

RuvoMutex* ruvo_mutex_alloc(RuvoMutexType type);
void ruvo_mutex_free(RuvoMutex* mutex);
RuvoStatus ruvo_mutex_acquire(RuvoMutex* mutex, uint32_t timeout);
RuvoStatus ruvo_mutex_release(RuvoMutex* mutex);
/* Holder's thread id or null; interrupt-safe. */
RuvoThreadId ruvo_mutex_get_owner(RuvoMutex* mutex);

#ifdef __cplusplus
}
#endif
