#pragma once

/* The TLS library's entropy hook under its newer name. The installed TLS library has no hook of
 * its own, so the TLS client seeds its random generator from this function alone; the firmware
 * defines it over the hardware random generator. Returns 0 on success. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int mbedtls_psa_external_get_random(void* context, uint8_t* output, size_t output_size, size_t* output_length);

#ifdef __cplusplus
}
#endif
