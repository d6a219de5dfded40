#pragma once

#include <per_cli.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    BLEPerCliSettingsModeTx = 0,
    BLEPerCliSettingsModeRx = 1,
} BLEPerCliSettingsMode;

typedef struct {
    uint8_t mode_work;
    uint8_t mode;
    uint8_t channel;
    uint8_t rate;
    uint8_t payload_len;
    uint8_t payload_type;
    uint8_t hopping;
    uint8_t tx_power;
} BlePerCliSettings;

/* The BLE packet-error-rate test through the co-processor's shell; the device restarts after it. */
int32_t ble_per_test_app(void* args);

/* The text that sets the parameters and starts the test; false for a mode that is neither. */
bool ble_per_cli_format_start(const BlePerCliSettings* settings, char* text, size_t size);

#ifdef __cplusplus
}
#endif
