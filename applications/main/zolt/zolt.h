#pragma once

/* The focus timer application "Zolt": a stack of scenes over the timer engine. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The loader's entry; the argument is ignored. */
int32_t zolt_app(void* p);

#ifdef __cplusplus
}
#endif
