/* The .anim header reader over arbitrary file contents: the input is the whole file. */

#include "../anim_image_file.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < ANIM_IMAGE_FILE_HEADER_SIZE)
        return 0;
    AnimImageFileHeader header;
    if (anim_image_file_header_parse(data, size, &header) == AnimImageFileOk) {
        /* An accepted header describes exactly this file, with frames a display can hold. */
        if (anim_image_file_expected_size(&header) != size || header.frame_count == 0 ||
            header.width == 0 || header.height == 0 ||
            header.width > ANIM_IMAGE_FILE_MAX_WIDTH || header.height > ANIM_IMAGE_FILE_MAX_HEIGHT)
            abort();
    }
    return 0;
}
