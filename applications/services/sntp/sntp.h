#pragma once

/* The SNTP service: every 5 minutes, while Wi-Fi is connected, one request to the time server
 * (the setting "server" of its "/data/config.json"); after a success the next comes 3 hours
 * later. The clock is set to UTC + 4 hours. It creates no record. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SNTP_PERIOD_MS         300000U
#define SNTP_PERIOD_SUCCESS_MS 10800000U
/* Seconds the clock runs ahead of UTC. */
#define SNTP_RTC_OFFSET_S 14400

int32_t sntp_srv(void* context);

#ifdef __cplusplus
}
#endif
