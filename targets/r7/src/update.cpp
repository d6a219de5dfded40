#include "update.h"

void platform_boot_to_update(void) {
    /* The loader of the updater stage arrives with the update boot path; until then the
     * caller's processor reset brings the device back up normally. */
}
