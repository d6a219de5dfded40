#pragma once

/* The .anim file: seven little-endian 32-bit words, then frame_count frames of
 * width x height x bytes_per_pixel bytes, rows top to bottom. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANIM_IMAGE_FILE_HEADER_SIZE 28
#define ANIM_IMAGE_FILE_MAGIC       105
#define ANIM_IMAGE_FILE_MAX_FPS     100
/* No frame is larger than the larger display. */
#define ANIM_IMAGE_FILE_MAX_WIDTH  160
#define ANIM_IMAGE_FILE_MAX_HEIGHT 80

typedef struct {
    uint32_t magic;
    uint32_t format_version;
    uint32_t fps;
    uint32_t bytes_per_pixel;
    uint32_t width;
    uint32_t height;
    uint32_t frame_count;
} AnimImageFileHeader;

typedef enum {
    AnimImageFileOk = 0,
    AnimImageFileBadMagic,
    AnimImageFileBadVersion,
    AnimImageFileBadFps,
    AnimImageFileBadBytesPerPixel,
    AnimImageFileBadGeometry, /* zero width, height or frames, or a frame too large */
    AnimImageFileBadSize,     /* the file is not exactly header plus frames */
} AnimImageFileResult;

/* Decodes the 28 header bytes and checks them against the file's size. Sizes are computed in
 * 64 bits, so no product wraps. */
AnimImageFileResult anim_image_file_header_parse(
    const uint8_t bytes[ANIM_IMAGE_FILE_HEADER_SIZE], uint64_t file_size, AnimImageFileHeader* header
);
/* 28 + frames x width x height x bytes per pixel. */
uint64_t anim_image_file_expected_size(const AnimImageFileHeader* header);

#ifdef __cplusplus
}
#endif
