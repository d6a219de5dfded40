#pragma once

/* Host side of SAI1 block A, the speaker's I2S link: the block plays one frame per sample period
 * of its configured rate on the fine clock, takes its samples from its FIFO (which the DMA keeps
 * filled) and appends the first slot of every frame to a capture. Tests may pace the block
 * themselves instead. The firmware never includes this. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SimSaiPaceClock = 0,  /* frames follow the fine clock at the configured rate (default) */
    SimSaiPaceManual = 1, /* frames are played only by sim_sai_step */
} SimSaiPace;

void sim_sai_set_pace(SimSaiPace pace);
/* Manual pace: plays up to `frames` frames while block A is enabled, waiting (bounded by
 * `max_real_ms` of real time) for the DMA to refill the FIFO; answers the frames played. */
uint64_t sim_sai_step(uint64_t frames, uint32_t max_real_ms);

/* Block A's frame rate in millihertz as configured now (kernel clock, dividers, frame length). */
uint64_t sim_sai_frame_rate_mhz(void);
bool sim_sai_enabled(void);
/* Frames played since the process started, and those that found the FIFO empty (played as 0). */
uint64_t sim_sai_frames_played(void);
uint64_t sim_sai_underruns(void);
/* Words waiting in the FIFO. */
uint32_t sim_sai_fifo_level(void);

/* The capture: the samples of every frame played since the start or the last clear. The first
 * `keep` are also kept in memory for sim_sai_capture (default 10 minutes' worth). */
size_t sim_sai_capture_count(void);
/* Copies up to `max` samples starting at sample `from`; answers the count copied. */
size_t sim_sai_capture(int16_t* out, size_t from, size_t max);
void sim_sai_capture_clear(void);
/* Raw file of the capture (16-bit little-endian mono), appended as frames play:
 * "<data folder>/audio/capture.raw" once the chip has a data folder, else none (""). */
const char* sim_sai_capture_raw_path(void);
/* Writes the kept capture as a 16-bit mono PCM WAV file at the rate last configured. */
bool sim_sai_write_wav(const char* path, char* error, size_t error_size);

/* SAIEN of block A stops following writes and reads `level` (0 or 1); -1 ends it. A block that
 * will not switch on or off. */
void sim_sai_set_enable_stuck(int level);

#ifdef __cplusplus
}
#endif
