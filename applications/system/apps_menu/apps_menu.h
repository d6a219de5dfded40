#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Arguments ignored; returns 0 once the loader stopped it. */
int32_t apps_menu_app(void* args);

#ifdef __cplusplus
}
#endif
