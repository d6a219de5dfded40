#pragma once

/* A player of frame animations stored as .anim files, streamed from storage one frame at a
 * time on the GUI thread. It plays a range of frames once or in a loop, can queue the next
 * range to start when the current one ends, reports a played-out range and calls its owner at
 * a chosen frame. Never give two players the same file at once: the second open would wait on
 * the GUI thread for the first to close. */

#include <widget.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimImage AnimImage;

typedef void (*AnimImageCompletedCallback)(AnimImage* anim_image, void* context);
/* Returns the frame index at which it wants to be called next. */
typedef uint32_t (*AnimImageFrameCallback)(AnimImage* anim_image, void* context);

AnimImage* anim_image_alloc(Widget* parent);
void anim_image_free(AnimImage* anim_image);
Widget* anim_image_get_base(AnimImage* anim_image);

/* Loads the file and plays all of it in a loop from frame 0; on failure the error image shows
 * and the result is false. */
bool anim_image_set_source(AnimImage* anim_image, const char* path);
/* Frames begin to end (inclusive, each limited to the last frame). With wait_end the range
 * starts when the current one next passes its end; otherwise at once. */
void anim_image_set_range(
    AnimImage* anim_image, uint32_t begin, uint32_t end, bool loop, bool wait_end
);
/* True while frames follow each other (a range plays or a looping one goes on); false once a
 * range played out, after a stop, and when the file could not be opened again. */
bool anim_image_is_running(AnimImage* anim_image);
void anim_image_set_loop(AnimImage* anim_image, bool loop);
void anim_image_start(AnimImage* anim_image);
/* Pauses and closes the file; the position stays. */
void anim_image_stop(AnimImage* anim_image);
/* Drops a waiting range and goes back to the current range's beginning. */
void anim_image_rewind(AnimImage* anim_image);
void anim_image_set_frame_callback(
    AnimImage* anim_image, uint32_t frame_index, AnimImageFrameCallback callback, void* context
);
void anim_image_set_completed_callback(
    AnimImage* anim_image, AnimImageCompletedCallback callback, void* context
);

#ifdef __cplusplus
}
#endif
