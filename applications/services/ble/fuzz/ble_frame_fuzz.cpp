/* Frames from the co-processor on channel 5: what passes the checks fits the service buffers. */

#include "ble.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BleIntercomFrameHeader header;
    if (ble_frame_check(data, size, &header) == BleFrameOk) {
        if (size > BLE_FRAME_MAX || header.data_size + sizeof(header) != size)
            __builtin_trap();
        if (header.command > BleCommandGetStatus &&
            (header.service_index >= BleServiceIndexCount || size > BLE_SERVICE_FRAME_SIZE))
            __builtin_trap();
    }
    return 0;
}
