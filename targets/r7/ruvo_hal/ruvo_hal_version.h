#pragma once

/* This build's version record. */

#include <version.h>

#ifdef __cplusplus
extern "C" {
#endif

/* May answer null while the build carries no version record. */
const Version* ruvo_hal_version_get_firmware_version(void);

#ifdef __cplusplus
}
#endif
