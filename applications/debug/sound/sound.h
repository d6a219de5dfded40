#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOUND_NO_DATA "No data"

typedef enum : uint8_t {
    SoundButtonStart = 0,
    SoundButtonBack = 1,
    SoundButtonOk = 2,
    SoundButtonNum = 3,
} SoundButtonNames;

/* Plays a sound chosen per button (Start, Back, Ok) from "/ext/sound/<BUTTON>"; Long Back
 * plays the Back sound, then ends it. */
int32_t sound_app(void* args);

/* "/ext/sound/<BUTTON>/<name>.snd"; false (nothing written) for "No data" or a short buffer. */
bool sound_file_path(SoundButtonNames button, const char* name, char* path, size_t size);

#ifdef __cplusplus
}
#endif
