#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WIFI_ADAPTIVE_TEST_PAYLOAD_SIZE 977
#define WIFI_ADAPTIVE_TEST_PORT         5000
#define WIFI_ADAPTIVE_TEST_TARGET_HOST  50

/* Streams UDP datagrams to the address .50 of the Wi-Fi network, port 5000, until Short Back. */
int32_t wifi_adaptive_test_app(void* args);

/* Byte i is i mod 255. */
void wifi_adaptive_test_fill(uint8_t* buffer, size_t size);

#ifdef __cplusplus
}
#endif
