#pragma once

/* The clock the TLS client judges certificate dates by. The installed TLS library reads the
 * host's clock, which a device does not have: the client checks every certificate's validity
 * period against this function instead, and the firmware defines it over its real-time clock. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds since 1970-01-01 UTC by the device's clock. */
int64_t mbedtls_device_time(void);
/* False while the device's clock has not been set yet (it still counts from its first-start
 * date): date checks then cannot hold, and the client's errors say so. */
bool mbedtls_device_time_is_set(void);

#ifdef __cplusplus
}
#endif
