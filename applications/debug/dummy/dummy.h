#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DUMMY_DEFAULT_TEXT "Hello There"
#define DUMMY_SOUND_PATH   "/ext/audio/test.snd"

/* Without an argument Short Back ends it; with one only the loader does. */
int32_t dummy_app(void* args);

#ifdef __cplusplus
}
#endif
