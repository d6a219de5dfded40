/* The TLS library's only entropy source: the hardware random generator. */

#include <mbedtls_external_rng.h>

#include <ruvo_hal_random.h>

extern "C" int
mbedtls_psa_external_get_random(void* context, uint8_t* output, size_t output_size, size_t* output_length) {
    (void)context;
    if (output_size > 0) {
        ruvo_hal_random_fill_buf(output, (uint32_t)output_size);
    }
    *output_length = output_size;
    return 0;
}
