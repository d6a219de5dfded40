#pragma once

/* The hardware random-number generator, shared under one lock (the TLS and networking
 * libraries use it too). */

#include <stdint.h>

#include <mutex.h>

#ifdef __cplusplus
extern "C" {
#endif

extern RuvoMutex* ruvo_hal_rng_mutex;

/* Clocks, the lock, and the seed of rand(). */
void ruvo_hal_random_init(void);
uint32_t ruvo_hal_random_get(void);
/* A null buffer or a length of 0 stops the system. */
void ruvo_hal_random_fill_buf(uint8_t* buf, uint32_t len);

#ifdef __cplusplus
}
#endif
