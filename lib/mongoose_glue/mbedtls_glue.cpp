/* What the TLS library takes from the system: its only entropy source (the hardware random
 * generator) and the clock it judges certificate dates by (the real-time clock). */

#include <mbedtls_device_time.h>
#include <mbedtls_external_rng.h>

#include <datetime.h>
#include <ruvo_hal_random.h>
#include <ruvo_hal_rtc.h>
#include <version.h>

#include <cstdio>

extern "C" int
mbedtls_psa_external_get_random(void* context, uint8_t* output, size_t output_size, size_t* output_length) {
    (void)context;
    if (output_size > 0) {
        ruvo_hal_random_fill_buf(output, (uint32_t)output_size);
    }
    *output_length = output_size;
    return 0;
}

/* Certificate dates are judged by the real-time clock (set by SNTP or by hand). */
extern "C" int64_t mbedtls_device_time(void) {
    return (int64_t)ruvo_hal_rtc_get_timestamp();
}

/* A clock that reads earlier than the day this firmware was built has not been set: it still
 * counts from the real-time clock's first-start date. */
extern "C" bool mbedtls_device_time_is_set(void) {
    DateTime built = {};
    unsigned year = 0, month = 0, day = 0;
    if (sscanf(version_get_builddate(nullptr), "%4u-%2u-%2u", &year, &month, &day) != 3) {
        return true;
    }
    built.year = (uint16_t)year;
    built.month = (uint8_t)month;
    built.day = (uint8_t)day;
    return ruvo_hal_rtc_get_timestamp() >= datetime_datetime_to_timestamp(&built);
}
