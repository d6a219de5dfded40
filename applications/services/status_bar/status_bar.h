#pragma once

/* The status bar: a narrow column of icons at the right edge of the back display (Bluetooth,
 * Wi-Fi, sound, USB power and the battery gauge), kept up to date from the power and audio
 * services' hubs. It creates the record "status_bar" and offers no calls of its own. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_BAR "status_bar"

typedef struct StatusBar StatusBar;

/* Service entry (the service table's row). */
int32_t status_bar_srv(void* context);

#ifdef __cplusplus
}
#endif
