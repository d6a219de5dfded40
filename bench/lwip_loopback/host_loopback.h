#pragma once

/* The baseline: the same transfer over the host kernel's TCP loopback. Kept in its own unit,
 * since the host's socket headers and the stack's cannot meet. */

#include <stddef.h>

/* One thread sends `bytes` in writes of `chunk` bytes, another receives them; answers the
 * seconds from connect to the last byte received, or a negative value on failure. */
double host_loopback_transfer(size_t bytes, size_t chunk);
