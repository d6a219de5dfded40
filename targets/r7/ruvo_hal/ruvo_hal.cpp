#include "ruvo_hal.h"

/* The hardware stages are filled in step by step as the board's drivers arrive. */

void ruvo_hal_init_early(void) {}

void ruvo_hal_init(void) {}
