#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Short Back ends it (unless an item is being edited). */
int32_t gui_test_app(void* args);

#ifdef __cplusplus
}
#endif
