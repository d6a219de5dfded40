/*
 * Hands out the version record that version_get returns, unchanged.
 */
#include "ruvo_hal_version.h"

const Version* ruvo_hal_version_get_firmware_version(void) {
    return version_get();
}
