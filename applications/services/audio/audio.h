#pragma once

/* The audio service: plays raw sound files (signed 16-bit little-endian mono samples, no header)
 * from storage through the audio interface, one at a time, and keeps one volume setting. Open the
 * record "audio" for the `Audio` object; every call is a request to the service's thread. */

#include <stdbool.h>
#include <stdint.h>

#include <core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_AUDIO "audio"

typedef struct Audio Audio;

typedef enum : uint8_t {
    AudioEventVolumeUpdate = 0,
} AudioEventType;

typedef struct {
    AudioEventType type;
} AudioEvent;

/* Service entry (the service table's row). */
int32_t audio_srv(void* context);

/* Replaces whatever plays. True when the file opened and held at least one byte. */
bool audio_play_file(Audio* audio, const char* file_name);
/* Playback ends at the next half of the buffer; does not wait. */
void audio_stop(Audio* audio);
/* 0.0 to 1.0 (anything else stops the system); stored, then published; does not wait. */
void audio_set_volume(Audio* audio, float volume);
/* The same, waiting until the service has tried to store it: false when the setting could not
 * be stored (it still applies until the next start). */
bool audio_set_volume_stored(Audio* audio, float volume);
float audio_get_volume(Audio* audio);
/* Hub of AudioEvent, published on the service's thread. */
RuvoPubSub* audio_get_pubsub(Audio* audio);

#ifdef __cplusplus
}
#endif
