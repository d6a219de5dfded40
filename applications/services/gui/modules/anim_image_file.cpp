/*
 * Decodes and validates an animation file's header without any file access of its own, so the
 * caller supplies both the header bytes and the file's size.
 */
#include "anim_image_file.h"

static uint32_t read_le32(const uint8_t* p) {
    // Each byte is widened before its shift, as a byte of 128 or more shifted by 24 would overflow
    // a signed int.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t anim_image_file_expected_size(const AnimImageFileHeader* header) {
    // Ten frames of 72x16 at 3 bytes per pixel give 28 + 34560 = 34588.
    return ANIM_IMAGE_FILE_HEADER_SIZE + (uint64_t)header->frame_count * header->width *
                                             header->height * header->bytes_per_pixel;
}

AnimImageFileResult anim_image_file_header_parse(
    const uint8_t bytes[ANIM_IMAGE_FILE_HEADER_SIZE], uint64_t file_size, AnimImageFileHeader* header
) {
    uint32_t* fields[] = {
        &header->magic,
        &header->format_version,
        &header->fps,
        &header->bytes_per_pixel,
        &header->width,
        &header->height,
        &header->frame_count,
    };
    // Word i starts at byte 4 x i, so frame_count, word 6, is read from byte 24. The array must
    // keep the file's order.
    for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); i++)
        *fields[i] = read_le32(bytes + 4 * i);
    if (header->magic != ANIM_IMAGE_FILE_MAGIC)
        return AnimImageFileBadMagic;
    if (header->format_version != 0)
        return AnimImageFileBadVersion;
    // A rate of 0 passes; the player handles it when setting its timer.
    if (header->fps > ANIM_IMAGE_FILE_MAX_FPS)
        return AnimImageFileBadFps;
    if (header->bytes_per_pixel != 3 && header->bytes_per_pixel != 1)
        return AnimImageFileBadBytesPerPixel;
    /* A zero dimension would pass the size check and then read 0-byte frames. */
    if (header->width == 0 || header->height == 0 || header->frame_count == 0 ||
        header->width > ANIM_IMAGE_FILE_MAX_WIDTH || header->height > ANIM_IMAGE_FILE_MAX_HEIGHT)
        return AnimImageFileBadGeometry;
    if (anim_image_file_expected_size(header) != file_size)
        return AnimImageFileBadSize;
    return AnimImageFileOk;
}
