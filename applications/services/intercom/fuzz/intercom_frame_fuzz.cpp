// Bytes received into a frame as the receive DMA fills it. A frame that passes the check has a
// payload within the frame, and its check is the CRC-16 of what it holds; a frame cut short by
// the input is zero-filled, as a receive buffer's remainder would stand.
#include <intercom.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t at = 0; at < size || at == 0; at += sizeof(IntercomFrame)) {
        IntercomFrame frame;
        memset(&frame, 0, sizeof(frame));
        const size_t n = size - at < sizeof(frame) ? size - at : sizeof(frame);
        memcpy(&frame, data + at, n);
        if (intercom_frame_is_valid(&frame)) {
            if (frame.data_size > INTERCOM_FRAME_DATA_SIZE)
                abort();
            if (intercom_frame_get_checksum((const uint8_t*)&frame, 3U + frame.data_size) !=
                frame.check)
                abort();
        }
        if (size == 0)
            break;
    }
    return 0;
}
