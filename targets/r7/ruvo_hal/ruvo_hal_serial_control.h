#pragma once

/* Ownership of the serial ports and routing of the log: the thread "SerialControlDriver" alone
 * lends ports out and moves the log, so the three requests below are serialised through its
 * queue. The log leaves its port while the port is lent out and comes back on release. */

#include <stdint.h>

#include "ruvo_hal_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Control object, queue and thread; no log port yet. Once only. */
void ruvo_hal_serial_control_init(void);
/* The port's handle, or null while it is lent out. */
RuvoHalSerialHandle* ruvo_hal_serial_control_acquire(RuvoHalSerialId serial_id);
/* Deinitialises the port and takes it back; the log returns when this is its port. */
void ruvo_hal_serial_control_release(RuvoHalSerialHandle* handle);
/* The log on `serial_id` (RuvoHalSerialIdMax: nowhere) at 9,600 to 4,000,000 baud. Does nothing
 * before the control thread exists. */
void ruvo_hal_serial_control_set_logging_config(RuvoHalSerialId serial_id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif
