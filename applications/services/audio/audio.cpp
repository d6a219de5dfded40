/*
 * Plays one raw sound file at a time from a circular buffer that the DMA replays, and keeps the
 * volume. Play, stop and volume requests travel as messages to the service's event loop, which
 * also does the refills, so the file, the volume and should_stop are used on one thread and need
 * no lock. The interrupt callback merely records which half has finished and wakes the loop. A
 * play fills both halves before the interface starts; after that each finished half is refilled
 * while the other one plays.
 */
#include "audio.h"

#include <core/api_lock.h>
#include <core/check.h>
#include <core/event_loop.h>
#include <core/log.h>
#include <core/message_queue.h>
#include <core/record.h>

#include <settings/json_config.h>
#include <storage.h>

#include <ruvo_hal_sai.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#define TAG "Audio"

#define AUDIO_SETTINGS_PATH       "/data/audio.json"
#define AUDIO_SETTINGS_KEY_VOLUME "volume"
#define AUDIO_QUEUE_SIZE          8U

/* The circular buffer the DMA replays: the ping half, then the pong half. */
#define AUDIO_BUFFER_SAMPLES      4096U
// 2048 samples, or 4096 bytes.
#define AUDIO_HALF_SAMPLES        (AUDIO_BUFFER_SAMPLES / 2U)
#define AUDIO_HALF_BYTES          (AUDIO_HALF_SAMPLES * sizeof(int16_t))

typedef enum : uint8_t {
    AudioMessageTypePlayFile = 0,
    AudioMessageTypeStop = 1,
    AudioMessageTypeSetVolume = 2,
    AudioMessageTypeGetVolume = 3,
} AudioMessageType;

// The type tells which union member is valid. The result, file_name and get_volume pointers belong
// to the caller, so a message that carries one has to be sent with waiting; otherwise the service
// could use them after the caller has returned.
typedef struct {
    AudioMessageType type;
    RuvoApiLock* lock;
    bool* result;
    union {
        const char* file_name;
        float set_volume;
        float* get_volume;
    };
} AudioMessage;

// These are bits as well as names: ping 1 and pong 2 together make 3, both halves.
typedef enum : uint32_t {
    AudioBufferIndexPing = 1,
    AudioBufferIndexPong = 2,
    AudioBufferIndexBoth = 3,
} AudioBufferIndex;

struct Audio {
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* message_queue;
    Storage* storage;
    File* file;
    RuvoPubSub* event_pubsub;
    float volume;
    // Raised by a stop request or by a refill that finds no more data, acted on at the next half
    // event, and cleared by the next play.
    bool should_stop;
    /* Halves the DMA finished since the last refill (AudioBufferIndex bits), kept beside the
     * loop's custom bits so that a restart or a stop can drop those of the playback before. */
    std::atomic<uint32_t> halves_done;
    int16_t buffer[AUDIO_BUFFER_SAMPLES];
};

/* ---- interrupt ---- */

static void audio_sai_callback(RuvoHalSaiEvent event, void* context) {
    Audio* audio = (Audio*)context;
    const uint32_t bit = 1U << event;
    // Recorded before the loop is woken. The other way round, the loop could find no bit and
    // return, and this half would be counted together with the next one as an underrun.
    audio->halves_done.fetch_or(bit);
    ruvo_event_loop_set_custom_event(audio->event_loop, bit);
}

/* ---- service thread ---- */

/* Sample × volume, rounded to the nearest integer, halves away from zero. */
static int16_t audio_scale_sample(int16_t sample, float volume) {
    // At volume 0.5, 3 gives 1.5 and becomes 2, and -3 becomes -2.
    long scaled = lround((double)sample * (double)volume);
    if (scaled > INT16_MAX)
        scaled = INT16_MAX;
    if (scaled < INT16_MIN)
        scaled = INT16_MIN;
    return (int16_t)scaled;
}

/* Reads the next part of the file straight into the named half (or both). False when nothing
 * could be read; the half then holds silence instead of what it played before. */
static bool audio_refill(Audio* audio, uint32_t index) {
    int16_t* target;
    size_t size;
    switch (index) {
    case AudioBufferIndexPing:
        target = audio->buffer;
        size = AUDIO_HALF_BYTES;
        break;
    case AudioBufferIndexPong:
        target = audio->buffer + AUDIO_HALF_SAMPLES;
        size = AUDIO_HALF_BYTES;
        break;
    case AudioBufferIndexBoth:
        target = audio->buffer;
        size = 2U * AUDIO_HALF_BYTES;
        break;
    default:
        ruvo_crash("Invalid fill type");
    }
    // A short read is normal at the end of a file; the rest of the target is zeroed next.
    const size_t read = storage_file_read(audio->file, target, size);
    /* The padding also gives the last sample of an odd-length file its high byte. */
    memset((uint8_t*)target + read, 0, size - read);
    if (read == 0)
        return false;
    // At full volume the samples stay as they were read.
    if (audio->volume < 1.0f) {
        // Rounded up so that an odd last byte counts as a sample: 15 bytes make 8 samples. The
        // padding behind them is zero and needs no scaling.
        const size_t samples = (read + 1U) / 2U;
        for (size_t i = 0; i < samples; i++)
            target[i] = audio_scale_sample(target[i], audio->volume);
    }
    return true;
}

/* Interface and amplifier off, file closed; no half event of this playback is left. */
static void audio_stop_playback(Audio* audio) {
    // Stopped before the bits are cleared, so that a half finishing in between leaves no bit
    // behind.
    ruvo_hal_sai_stop();
    audio->halves_done.store(0);
    if (storage_file_is_open(audio->file))
        storage_file_close(audio->file);
}

static void audio_custom_event_callback(uint32_t events, void* context) {
    (void)events; /* the halves come from halves_done, which a restart may have emptied */
    Audio* audio = (Audio*)context;
    // Takes and clears the bits in one step, so a half that finishes meanwhile is kept for the
    // next pass.
    const uint32_t halves = audio->halves_done.exchange(0);
    if (halves == 0)
        return;
    // Checked before the underrun test, so a playback that was due to end does so without an error
    // record, even when both bits are set.
    if (audio->should_stop) {
        audio_stop_playback(audio);
        return;
    }
    if (halves >= AudioBufferIndexBoth) {
        /* A whole buffer went by without a refill (a storage stall): end this playback. */
        RUVO_LOG_E(TAG, "Possible SAI underrun");
        audio_stop_playback(audio);
        return;
    }
    // The finished half is refilled while the DMA plays the other. With a 10-byte file, the first
    // play holds the sound and silence; the end of ping finds no data and raises the flag, and the
    // end of pong stops the interface, after 4096 samples in all.
    if (!audio_refill(audio, halves))
        audio->should_stop = true;
}

static bool audio_handle_play_file(Audio* audio, const char* file_name) {
    ruvo_check(file_name);
    // The interface stops first, since the DMA would otherwise go on reading the buffer while it
    // is filled with the new sound.
    ruvo_hal_sai_stop();
    /* Halves of the playback before must not refill the new sound's first half. */
    audio->halves_done.store(0);
    // A stop requested earlier, even while idle, must not end the new sound at its first half.
    audio->should_stop = false;
    bool closed = true;
    if (storage_file_is_open(audio->file))
        closed = storage_file_close(audio->file);
    if (!storage_file_open(audio->file, file_name, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(audio->file);
        RUVO_LOG_E(TAG, "Failed to open file: %s", file_name);
        return false;
    }
    // Both halves have to be ready before the start, because the first refill comes only when ping
    // has been played. An empty file fails here.
    if (!audio_refill(audio, AudioBufferIndexBoth)) {
        storage_file_close(audio->file);
        RUVO_LOG_E(TAG, "Failed to load file data: %s", file_name);
        return false;
    }
    ruvo_hal_sai_start();
    return closed;
}

// The new volume applies even when storing fails, and is published in either case. Samples already
// in the buffer keep their former scaling, so during playback the change is heard once those have
// played.
static bool audio_handle_set_volume(Audio* audio, float volume) {
    audio->volume = volume;
    const bool stored =
        json_config_write_single_number(AUDIO_SETTINGS_PATH, AUDIO_SETTINGS_KEY_VOLUME, volume) ==
        JsonConfigStatusOk;
    if (!stored)
        RUVO_LOG_E(TAG, "Failed to store volume");
    // The event carries no value. Subscribers run on this thread, so one that called
    // audio_get_volume in its callback would wait for the very loop it is holding up.
    AudioEvent event = {.type = AudioEventVolumeUpdate};
    ruvo_pubsub_publish(audio->event_pubsub, &event);
    return stored;
}

static void audio_message_callback(void* object, void* context) {
    Audio* audio = (Audio*)context;
    AudioMessage msg;
    // Taken with no waiting: the loop calls this when a message is there, and an empty queue stops
    // the system.
    ruvo_check(ruvo_message_queue_get((RuvoMessageQueue*)object, &msg, 0) == RuvoStatusOk);
    bool result = false;
    switch (msg.type) {
    case AudioMessageTypePlayFile:
        result = audio_handle_play_file(audio, msg.file_name);
        break;
    case AudioMessageTypeStop:
        // Just raises the flag; the half event that follows does the stopping.
        audio->should_stop = true;
        break;
    case AudioMessageTypeSetVolume:
        result = audio_handle_set_volume(audio, msg.set_volume);
        break;
    case AudioMessageTypeGetVolume:
        ruvo_check(msg.get_volume);
        *msg.get_volume = audio->volume;
        break;
    default:
        ruvo_crash("Invalid message type");
    }
    // Written before the unlock, since the variable lives on the waiting caller's stack and may be
    // gone afterwards.
    if (msg.result)
        *msg.result = result;
    ruvo_api_lock_unlock(msg.lock);
}

/* The stored volume, held to 0..1: a value outside would invert or overdrive the samples. */
static float audio_read_volume_setting(void) {
    float volume = 1.0f;
    float fallback = 1.0f;
    json_config_read_single_number(
        AUDIO_SETTINGS_PATH, AUDIO_SETTINGS_KEY_VOLUME, &volume, &fallback
    );
    // Written as a negation so that a NaN, for which every comparison is false, also becomes 0.
    if (!(volume >= 0.0f))
        volume = 0.0f;
    if (volume > 1.0f)
        volume = 1.0f;
    return volume;
}

static Audio* audio_alloc(void) {
    Audio* audio = (Audio*)calloc(1, sizeof(Audio));
    ruvo_check(audio);
    audio->event_loop = ruvo_event_loop_alloc();
    audio->message_queue = ruvo_message_queue_alloc(AUDIO_QUEUE_SIZE, sizeof(AudioMessage));
    audio->storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    audio->file = storage_file_alloc(audio->storage);
    audio->volume = audio_read_volume_setting();
    ruvo_event_loop_subscribe_message_queue(
        audio->event_loop, audio->message_queue, RuvoEventLoopEventIn, audio_message_callback, audio
    );
    ruvo_event_loop_set_custom_event_callback(
        audio->event_loop, audio_custom_event_callback, audio
    );
    ruvo_hal_sai_set_buffer(audio->buffer, AUDIO_BUFFER_SAMPLES);
    ruvo_hal_sai_set_callback(audio_sai_callback, audio);
    audio->event_pubsub = ruvo_pubsub_alloc();
    // Created last, so a client that can open the record finds the queue, the volume and the event
    // hub ready.
    ruvo_record_create(RECORD_AUDIO, audio);
    return audio;
}

extern "C" int32_t audio_srv(void* context) {
    (void)context;
    Audio* audio = audio_alloc();
    ruvo_event_loop_run(audio->event_loop);
    return 0;
}

/* ---- requests ---- */

static void audio_send(Audio* audio, AudioMessage* msg, bool wait) {
    ruvo_check(audio);
    msg->lock = wait ? ruvo_api_lock_alloc() : NULL;
    ruvo_check(ruvo_message_queue_put(audio->message_queue, msg, RuvoWaitForever) == RuvoStatusOk);
    if (wait)
        ruvo_api_lock_wait_and_free(msg->lock);
}

bool audio_play_file(Audio* audio, const char* file_name) {
    ruvo_check(file_name);
    bool result = false;
    AudioMessage msg = {};
    msg.type = AudioMessageTypePlayFile;
    msg.result = &result;
    msg.file_name = file_name;
    audio_send(audio, &msg, true);
    return result;
}

// The message holds no pointer into this frame, so it may be handled after the return.
void audio_stop(Audio* audio) {
    AudioMessage msg = {};
    msg.type = AudioMessageTypeStop;
    audio_send(audio, &msg, false);
}

void audio_set_volume(Audio* audio, float volume) {
    // A NaN fails both comparisons and stops the system as well.
    ruvo_check(volume >= 0.0f && volume <= 1.0f);
    AudioMessage msg = {};
    msg.type = AudioMessageTypeSetVolume;
    msg.set_volume = volume;
    audio_send(audio, &msg, false);
}

bool audio_set_volume_stored(Audio* audio, float volume) {
    ruvo_check(volume >= 0.0f && volume <= 1.0f);
    bool stored = false;
    AudioMessage msg = {};
    msg.type = AudioMessageTypeSetVolume;
    msg.set_volume = volume;
    msg.result = &stored;
    audio_send(audio, &msg, true);
    return stored;
}

// Waits behind the requests queued earlier, so it reports the volume after those have been
// applied.
float audio_get_volume(Audio* audio) {
    float volume = 0.0f;
    AudioMessage msg = {};
    msg.type = AudioMessageTypeGetVolume;
    msg.get_volume = &volume;
    audio_send(audio, &msg, true);
    return volume;
}

// Read directly rather than by message: the pointer is set before the record exists and does not
// change later.
RuvoPubSub* audio_get_pubsub(Audio* audio) {
    ruvo_check(audio);
    return audio->event_pubsub;
}
