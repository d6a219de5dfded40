/*
 * Streams frame animations from a file onto an LVGL canvas with one frame in memory.
 * anim_image_set_source validates the header, sizes the buffer and starts the full range; from
 * then on an LVGL timer calls anim_image_frame_step, which reads a frame, invalidates the canvas
 * and advances current_idx. Ranges and rewinds move that index, and the step seeks whenever it
 * stands at a range's beginning. The player's state has no lock of its own, so callers need the
 * LVGL lock under which the timer runs.
 */
#include "anim_image_i.h"
#include "image.h"

#include <check.h>
#include <kernel.h>
#include <log.h>
#include <record.h>

#include <stdlib.h>
#include <string.h>

#define TAG "AnimImage"

/* Frames are read on the GUI thread, which must not wait on another holder of the file for
 * long: often that holder is a second player on this same thread, which cannot close it
 * meanwhile. Past the bound the player shows the error image. */
#define ANIM_IMAGE_OPEN_WAIT_MS 100

namespace {

void anim_image_close_file(AnimImage* anim) {
    /* A handle counts as open after a failed open too. */
    if (storage_file_is_open(anim->file))
        storage_file_close(anim->file);
}

// Frames lie back to back after the 28-byte header: frame 2 of a 72x16 RGB888 file starts at 28 +
// 2 x 3456 = 6940. An offset beyond 32 bits is refused, since the cast would wrap it to a wrong
// place.
bool anim_image_seek_frame(AnimImage* anim, uint32_t index) {
    const uint64_t offset = ANIM_IMAGE_FILE_HEADER_SIZE + (uint64_t)index * anim->frame_size;
    return offset <= UINT32_MAX && storage_file_seek(anim->file, (uint32_t)offset, true);
}

/* Opens the file and seeks to the next frame, unless it is open already. */
bool anim_image_position(AnimImage* anim) {
    // An open file needs no seek: either the reads have left it at current_idx, or the index is a
    // range's beginning, where the frame step seeks itself.
    if (storage_file_is_open(anim->file))
        return true;
    if (!storage_file_open_timeout(
            anim->file, anim->file_path, FSAM_READ, FSOM_OPEN_EXISTING,
            ruvo_ms_to_ticks(ANIM_IMAGE_OPEN_WAIT_MS)
        )) {
        RUVO_LOG_E(TAG, "Failed to open file %s", anim->file_path);
        anim_image_close_file(anim);
        return false;
    }
    // A reopened file starts at byte 0, so a player stopped before frame 5 has to be put back
    // there.
    if (!anim_image_seek_frame(anim, anim->current_idx)) {
        RUVO_LOG_E(TAG, "Failed to seek file %s", anim->file_path);
        anim_image_close_file(anim);
        return false;
    }
    return true;
}

void anim_image_frame_step(AnimImage* anim) {
    /* After a storage fault the file is closed and playback has ended. */
    if (!storage_file_is_open(anim->file))
        return;
    // Frames within a range are read in sequence, so only its beginning needs a seek. This covers
    // loops, new ranges and rewinds.
    if (anim->current_idx == anim->current_range.begin_idx &&
        !anim_image_seek_frame(anim, anim->current_idx))
        return;
    // Runs before the frame is read, and its result becomes the next index to wait for. Returning
    // the same index gives one call per pass of a loop.
    if (anim->frame_callback && anim->current_idx == anim->frame_callback_idx)
        anim->frame_callback_idx = anim->frame_callback(anim, anim->frame_callback_context);
    if (storage_file_read(anim->file, anim->canvas_buf, anim->frame_size) != anim->frame_size) {
        RUVO_LOG_E(TAG, "Failed to read a frame from file");
        anim_image_close_file(anim);
        /* A storage fault ends the playback instead of failing again at every tick. */
        lv_timer_pause(anim->timer);
        return;
    }
    // The buffer was filled without LVGL's knowledge, so the canvas has to be marked for
    // redrawing.
    lv_obj_invalidate(anim->canvas);
    anim->current_idx++;
    // In a range from 0 to 3 the index becomes 4 after the last frame, and only then does the code
    // below run.
    if (anim->current_idx <= anim->current_range.end_idx)
        return;
    const bool had_waiting = anim->has_waiting_range;
    // A waiting range takes over here even when the current one loops.
    if (had_waiting) {
        anim->current_range = anim->waiting_range;
        anim->has_waiting_range = false;
    }
    anim->current_idx = anim->current_range.begin_idx;
    // A range that has just taken over still has its frames to play, so playback goes on even if
    // it does not loop.
    if (had_waiting || anim->current_range.loop)
        return;
    // The last frame stays on the canvas. The index is already back at the beginning, so a later
    // anim_image_start plays the range again, and closing lets another player open the file.
    lv_timer_pause(anim->timer);
    anim_image_close_file(anim);
    // Called last, with the player at rest, so the owner can set a new range or source from inside
    // it.
    if (anim->completed_callback)
        anim->completed_callback(anim, anim->completed_callback_context);
}

void anim_image_timer_callback(lv_timer_t* timer) {
    anim_image_frame_step((AnimImage*)lv_timer_get_user_data(timer));
}

void anim_image_show_error(AnimImage* anim) {
    lv_canvas_set_draw_buf(anim->canvas, nullptr);
    lv_image_set_src(anim->canvas, &I_load_error_9x9);
}

void anim_image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimImage* anim = (AnimImage*)obj;
    anim->canvas = lv_canvas_create(obj);
    anim->timer = lv_timer_create(anim_image_timer_callback, 0, anim);
    // There is nothing to play until anim_image_set_source has loaded a file.
    lv_timer_pause(anim->timer);
    // -1 means no limit; a run ends by pausing the timer, which keeps it for the next one.
    lv_timer_set_repeat_count(anim->timer, -1);
    anim->storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    anim->file = storage_file_alloc(anim->storage);
}

// The timer goes first, so no tick can reach freed state. LVGL deletes the child canvas before
// this runs, so its buffer is no longer in use, and the storage record is held until the file is
// freed.
void anim_image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimImage* anim = (AnimImage*)obj;
    lv_timer_delete(anim->timer);
    storage_file_free(anim->file);
    free(anim->canvas_buf);
    free(anim->file_path);
    ruvo_record_close(RECORD_STORAGE);
}

// The parser fills the header before checking it, so the rejected values can be printed here. A
// size fault prints the geometry as well as both sizes.
void anim_image_log_header_fault(AnimImageFileResult result, const AnimImageFileHeader* h, uint64_t size) {
    switch (result) {
    case AnimImageFileBadMagic:
        RUVO_LOG_E(TAG, "Invalid magic num: %ld", (long)h->magic);
        break;
    case AnimImageFileBadVersion:
        RUVO_LOG_E(TAG, "Invalid  format version: %ld", (long)h->format_version);
        break;
    case AnimImageFileBadFps:
        RUVO_LOG_E(
            TAG, "Unsupported fps: %ld. Must be less than %d", (long)h->fps, ANIM_IMAGE_FILE_MAX_FPS
        );
        break;
    case AnimImageFileBadBytesPerPixel:
        RUVO_LOG_E(
            TAG,
            "Unsupported bytes per pixel: %lu. Must be 3 (RGB888) or 1 (L8)",
            (unsigned long)h->bytes_per_pixel
        );
        break;
    case AnimImageFileBadGeometry:
    case AnimImageFileBadSize:
        RUVO_LOG_E(
            TAG,
            "Frames: %ld, BPP: %ld, Width: %ld, Height: %ld",
            (long)h->frame_count,
            (long)h->bytes_per_pixel,
            (long)h->width,
            (long)h->height
        );
        if (result == AnimImageFileBadSize)
            RUVO_LOG_E(
                TAG,
                "Incorrect file size: %zu. Expected size: %zu",
                (size_t)size,
                (size_t)anim_image_file_expected_size(h)
            );
        break;
    case AnimImageFileOk:
        break;
    }
    RUVO_LOG_E(TAG, "Corrupt or invalid file");
}

// A failure after the open leaves the file open; anim_image_set_source closes it.
bool anim_image_load(AnimImage* anim, AnimImageFileHeader* header) {
    if (!storage_file_open_timeout(
            anim->file, anim->file_path, FSAM_READ, FSOM_OPEN_EXISTING,
            ruvo_ms_to_ticks(ANIM_IMAGE_OPEN_WAIT_MS)
        )) {
        RUVO_LOG_E(TAG, "Failed to open file %s", anim->file_path);
        return false;
    }
    uint8_t bytes[ANIM_IMAGE_FILE_HEADER_SIZE];
    // A file shorter than 28 bytes is rejected here, before any field is decoded.
    if (storage_file_read(anim->file, bytes, sizeof(bytes)) != sizeof(bytes)) {
        RUVO_LOG_E(TAG, "Failed to read file header");
        return false;
    }
    const uint64_t size = storage_file_size(anim->file);
    const AnimImageFileResult result = anim_image_file_header_parse(bytes, size, header);
    if (result != AnimImageFileOk) {
        anim_image_log_header_fault(result, header, size);
        return false;
    }
    return true;
}

} // namespace

const lv_obj_class_t anim_image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = anim_image_constructor,
    .destructor_cb = anim_image_destructor,
    .event_cb = nullptr,
    .name = "widget-anim-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(AnimImage),
    .theme_inheritable = 0,
};

// Creating allocates instance_size bytes under the parent, and initialising runs the constructors.
// The parent owns the result, so deleting the parent deletes the player too.
AnimImage* anim_image_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&anim_image_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (AnimImage*)obj;
}

// LVGL runs anim_image_destructor and frees the object itself, so the pointer is invalid
// afterwards.
void anim_image_free(AnimImage* anim_image) {
    ruvo_check(anim_image);
    lv_obj_delete(&anim_image->base.base);
}

Widget* anim_image_get_base(AnimImage* anim_image) {
    ruvo_check(anim_image);
    return &anim_image->base;
}

bool anim_image_set_source(AnimImage* anim, const char* path) {
    ruvo_check(anim);
    ruvo_check(path);
    // Cleared first, so after a failed load the range, start, stop and rewind methods return
    // early.
    anim->is_loaded = false;
    lv_timer_pause(anim->timer);
    // The player keeps its own copy, because the file is reopened by path after a stop or a
    // played-out range.
    char* copy = strdup(path);
    ruvo_check(copy);
    free(anim->file_path);
    anim->file_path = copy;
    anim_image_close_file(anim);

    AnimImageFileHeader header;
    if (!anim_image_load(anim, &header)) {
        anim_image_close_file(anim);
        anim_image_show_error(anim);
        return false;
    }
    anim->is_loaded = true;
    anim->frame_size = (size_t)header.height * header.width * header.bytes_per_pixel;
    anim->frame_rate = header.fps;
    anim->frame_count = header.frame_count;
    uint8_t* buf = (uint8_t*)realloc(anim->canvas_buf, anim->frame_size);
    ruvo_check(buf);
    anim->canvas_buf = buf;
    memset(buf, 0, anim->frame_size);
    // Must follow realloc, which may have moved the buffer.
    lv_canvas_set_buffer(
        anim->canvas,
        buf,
        (int32_t)header.width,
        (int32_t)header.height,
        header.bytes_per_pixel == 3 ? LV_COLOR_FORMAT_RGB888 : LV_COLOR_FORMAT_L8
    );
    // 25 fps gives 40 ms, and 30 gives 33 after integer division. With 0 fps the period is 0, so a
    // frame is due at every run of LVGL's timers.
    lv_timer_set_period(anim->timer, header.fps ? 1000 / header.fps : 0);
    // The parser rejects a count of 0, so the subtraction cannot wrap.
    anim_image_set_range(anim, 0, header.frame_count - 1, true, false);
    return true;
}

void anim_image_set_range(AnimImage* anim, uint32_t begin, uint32_t end, bool loop, bool wait_end) {
    ruvo_check(anim);
    ruvo_check(end >= begin);
    if (!anim->is_loaded)
        return;
    if (!anim_image_position(anim))
        return;
    const uint32_t last = anim->frame_count - 1;
    // With 10 frames a request for 4 to 20 becomes 4 to 9, and 12 to 20 becomes the single frame
    // 9.
    const AnimImageRange range = {begin < last ? begin : last, end < last ? end : last, loop};
    if (wait_end) {
        /* Starts when the current range next passes its end; a paused player stays paused. */
        anim->waiting_range = range;
        anim->has_waiting_range = true;
        return;
    }
    anim->current_range = range;
    anim->current_idx = range.begin_idx;
    anim->has_waiting_range = false;
    /* The frame shown now counts as the timer's run: the next follows one period later. */
    const bool more_frames = range.begin_idx < range.end_idx;
    // A single-frame range leaves a paused timer paused, since the step below shows the only
    // frame.
    if (more_frames && lv_timer_get_paused(anim->timer))
        lv_timer_resume(anim->timer);
    lv_timer_reset(anim->timer);
    // Shows the first frame at once. For a single frame without loop this also ends the range, so
    // the completed callback runs before this method returns.
    anim_image_frame_step(anim);
}

bool anim_image_is_running(AnimImage* anim) {
    ruvo_check(anim);
    return anim->is_loaded && !lv_timer_get_paused(anim->timer);
}

// Takes effect when the current range next reaches its end; a waiting range keeps its own flag.
void anim_image_set_loop(AnimImage* anim, bool loop) {
    ruvo_check(anim);
    anim->current_range.loop = loop;
}

// Goes on from current_idx, reopening the file if needed. The reset puts the next frame a full
// period away.
void anim_image_start(AnimImage* anim) {
    ruvo_check(anim);
    if (!anim->is_loaded || !anim_image_position(anim))
        return;
    lv_timer_resume(anim->timer);
    lv_timer_reset(anim->timer);
}

void anim_image_stop(AnimImage* anim) {
    ruvo_check(anim);
    if (!anim->is_loaded)
        return;
    lv_timer_pause(anim->timer);
    anim_image_close_file(anim);
}

// The picture does not change until the next step, which also does the seek.
void anim_image_rewind(AnimImage* anim) {
    ruvo_check(anim);
    if (!anim->is_loaded)
        return;
    anim->has_waiting_range = false;
    anim->current_idx = anim->current_range.begin_idx;
}

// The index counts from the start of the file, not of the range. A null callback turns the calls
// off, and the setting survives a change of source.
void anim_image_set_frame_callback(
    AnimImage* anim, uint32_t frame_index, AnimImageFrameCallback callback, void* context
) {
    ruvo_check(anim);
    anim->frame_callback_idx = frame_index;
    anim->frame_callback = callback;
    anim->frame_callback_context = context;
}

// The callback reports a range that ends with neither a loop nor a waiting range. A stop or a
// storage fault does not trigger it, and null turns it off.
void anim_image_set_completed_callback(
    AnimImage* anim, AnimImageCompletedCallback callback, void* context
) {
    ruvo_check(anim);
    anim->completed_callback = callback;
    anim->completed_callback_context = context;
}
