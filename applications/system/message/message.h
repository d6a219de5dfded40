#pragma once

/* Shows its launch argument (or "Hello There") on the front display until Short Back or the
 * loader's Exit. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MESSAGE_APP_DEFAULT_TEXT "Hello There"

int32_t message_app(void* args);

#ifdef __cplusplus
}
#endif
