/* The checks of channel-5 frames and the Battery Status value, apart from the service so tests
 * and the fuzz target reach them. */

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

extern "C" uint16_t ble_battery_power_state(bool charging) {
    uint16_t state = 1U << 0;            /* battery present */
    if (charging)
        state |= 1U << 1;                /* wired source present */
    state |= (charging ? 1U : 2U) << 5;  /* charging, or discharging and active */
    state |= 1U << 7;                    /* charge level good */
    state |= 2U << 9;                    /* charging type */
    return state;
}
