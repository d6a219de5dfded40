#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Arguments ignored; runs until the loader stops it. */
int32_t settings_app(void* args);

#ifdef __cplusplus
}
#endif
