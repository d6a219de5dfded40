#pragma once

#include <per_cli.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const char* mode_work; /* "burst" ... */
    uint8_t mode;          /* Tx 0, Rx 1 */
    uint8_t channel;
    const char* rate; /* "6" ... */
    uint8_t tx_power;
} WifiPerCliSettings;

/* The Wi-Fi packet-error-rate test through the co-processor's shell. */
int32_t wifi_per_test_app(void* args);

/* The text that sets the parameters and starts the test; false for a mode that is neither. */
bool wifi_per_cli_format_start(const WifiPerCliSettings* settings, char* text, size_t size);

#ifdef __cplusplus
}
#endif
