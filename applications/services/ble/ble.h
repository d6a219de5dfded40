#pragma once

/* The BLE service: the GATT server on the co-processor is told on intercom channel 5 which four
 * services to offer (device information, battery, two serial services) and given their values;
 * battery changes are notified as the power service publishes them. BLE is switched on and off
 * on request. Every API call is bounded: the service completes it within its own time limit. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BLE "ble"

/* Kernel ticks the co-processor has to answer one request. */
#define BLE_ANSWER_TIMEOUT_MS 10000U

/* Received frames are at most this long; longer ones are dropped. */
#define BLE_MAILBOX_SIZE 512
#define BLE_FRAME_MAX    503
/* One service's frame buffers: the header and 62 data bytes. */
#define BLE_SERVICE_FRAME_SIZE 70
#define BLE_SERVICE_DATA_MAX   62

typedef enum : uint8_t {
    BleIntercomFrameTypeRequest = 0,
    BleIntercomFrameTypeResponse = 1,
    BleIntercomFrameTypeNotification = 2,
} BleIntercomFrameType;

typedef enum : uint8_t {
    BleCommandEnable = 0,
    BleCommandDisable = 1,
    BleCommandGetStatus = 2,
    BleCommandServiceInit = 3,
    BleCommandServiceRead = 4,
    BleCommandServiceWrite = 5,
    BleCommandServiceNotify = 6,
    /* Internal: never on the wire. */
    BleCommandServiceProcessFrame = 7,
} BleCommand;

typedef enum : uint8_t {
    BleServiceIndexDeviceInfo = 0,
    BleServiceIndexBattery = 1,
    BleServiceIndexUart = 2,
    BleServiceIndexSilabsUart = 3,
    BleServiceIndexCount = 4,
} BleServiceIndex;

typedef enum : uint8_t {
    BleServiceStateReset = 0,
    BleServiceStateInitialization = 1,
    BleServiceStateReady = 2,
    BleServiceStateAdvertising = 3,
    BleServiceStateConnected = 4,
    BleServiceStateError = 5,
} BleServiceState;

/* Channel 5, both ways; `data_size` data bytes follow. Little-endian. */
typedef struct __attribute__((packed)) {
    BleIntercomFrameType frame_type;
    BleCommand command;
    BleServiceIndex service_index;
    uint8_t padding;
    uint32_t data_size;
} BleIntercomFrameHeader;

static_assert(sizeof(BleIntercomFrameHeader) == 8, "frame header");

/* A GetStatus answer: the co-processor's state in the first data byte. */
typedef struct __attribute__((packed)) {
    BleIntercomFrameHeader header;
    BleServiceState state;
} BleIntercomFrameStatus;

/* One characteristic's value: its index in the service, its size, then the bytes. */
typedef struct __attribute__((packed)) {
    uint8_t index;
    uint8_t data_size;
    uint8_t data[];
} BleCharacteristicData;

typedef struct Ble Ble;

typedef enum : uint8_t {
    BleFrameOk = 0,
    BleFrameTooShort = 1,     /* no whole header */
    BleFrameTooLong = 2,      /* over BLE_FRAME_MAX */
    BleFrameSizeMismatch = 3, /* data_size is not what follows the header */
    BleFrameBadService = 4,   /* a service command for no service of ours, or an unknown command */
    BleFrameServiceDataTooLong = 5, /* more than a service's buffers hold */
} BleFrameCheck;

/* The checks of a frame from the co-processor before anything is taken from it; `header` is
 * filled when the header is whole. */
BleFrameCheck ble_frame_check(const uint8_t* frame, size_t size, BleIntercomFrameHeader* header);

int32_t ble_srv(void* context);

/* GetStatus (and, with the co-processor in Reset, the services' initialisation), then Enable.
 * True when both were answered. */
bool ble_start(Ble* ble);
/* Disable; true when answered. */
bool ble_stop(Ble* ble);

/* Battery Status power state from the charger's view (the Battery Level Status layout). */
uint16_t ble_battery_power_state(bool charging);

#ifdef __cplusplus
}
#endif
