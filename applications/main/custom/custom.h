#pragma once

/* The custom status application "Custom": a fixed status on the front display with red status
 * lights, mirrored on the back display's timer card. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The loader's entry; the argument is ignored. */
int32_t custom_app(void* p);

#ifdef __cplusplus
}
#endif
