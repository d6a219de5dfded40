#pragma once

/* The supervisor: full-screen warnings on both displays for what needs the owner (no battery,
 * a critical or low battery, broken storage partitions, a given-up co-processor link), the
 * critical battery's 30-second countdown to power-off, and formatting broken partitions on OK
 * followed by a reboot. It creates no record. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bit number of a warning and its precedence: the lowest set one is shown. */
typedef enum : uint8_t {
    SupervisorWarningTypeBatteryNotReady = 0,
    SupervisorWarningTypeBatteryCritical = 1,
    SupervisorWarningTypeStorageNoPartitions = 2,
    SupervisorWarningTypeStorageNoBackup = 3,
    SupervisorWarningTypeStorageNoExternal = 4,
    SupervisorWarningTypeBatteryLow = 5,
    SupervisorWarningTypeIntercomError = 6,
    SupervisorWarningTypeMax = 7,
} SupervisorWarningType;

/* Service entry (the service table's row). */
int32_t supervisor_start(void* context);

#ifdef __cplusplus
}
#endif
