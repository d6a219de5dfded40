/*
 * Computes the CRC over the three header bytes and the used payload, and judges a received frame
 * by it.
 */
#include "intercom.h"

#include <check.h>

uint16_t intercom_frame_get_checksum(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        // The product of a byte and 7 fits in ten bits, so one fold per byte is enough.
        const uint16_t a = (uint16_t)(data[i] ^ (crc >> 8));
        crc = (uint16_t)((crc << 8) ^ a ^ (a << 1) ^ (a << 2));
    }
    return crc;
}

uint16_t intercom_frame_compute_check(const IntercomFrame* frame) {
    ruvo_check(frame && frame->data_size <= INTERCOM_FRAME_DATA_SIZE);
    return intercom_frame_get_checksum((const uint8_t*)frame, 3U + frame->data_size);
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    // Must come first: the check below stops the system on a larger size.
    if (frame->data_size > INTERCOM_FRAME_DATA_SIZE)
        return false;
    return intercom_frame_compute_check(frame) == frame->check;
}
