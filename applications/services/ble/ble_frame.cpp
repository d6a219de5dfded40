/* The checks of channel-5 frames, apart from the service so the fuzz target reaches them. */

#include "ble.h"

#include <cstring>

extern "C" BleFrameCheck ble_frame_check(const uint8_t* frame, size_t size, BleIntercomFrameHeader* header) {
    if (size > BLE_FRAME_MAX)
        return BleFrameTooLong;
    if (size < sizeof(*header))
        return BleFrameTooShort;
    memcpy(header, frame, sizeof(*header));
    if (header->data_size != size - sizeof(*header))
        return BleFrameSizeMismatch;
    switch (header->command) {
    case BleCommandEnable:
    case BleCommandDisable:
    case BleCommandGetStatus:
        return BleFrameOk;
    default:
        break;
    }
    if (header->service_index >= BleServiceIndexCount || header->command > BleCommandServiceNotify)
        return BleFrameBadService;
    if (header->data_size > BLE_SERVICE_DATA_MAX)
        return BleFrameServiceDataTooLong;
    return BleFrameOk;
}
