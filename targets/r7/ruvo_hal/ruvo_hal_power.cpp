#include "ruvo_hal_power.h"

#include <check.h>

void ruvo_hal_power_reset(void) {
    /* The reset controller arrives with the board bring-up. */
    ruvo_crash("Reset is not available");
}
