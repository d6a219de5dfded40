#pragma once

/* The two halves of the link's synchronisation, used only by the service: the request pulse on
 * the open-drain line and the 0x55/0xAA exchange on the port. */

#include <stdbool.h>

#include <ruvo_hal_gpio.h>
#include <ruvo_hal_serial.h>

#include "intercom.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_SYNC_SEQUENCE_COUNT 2U
extern const IntercomSyncSequence intercom_sync_sequences[INTERCOM_SYNC_SEQUENCE_COUNT];

/* Pulls the line low for 10 microseconds, then leaves it as a plain input without pull. */
void intercom_sync_request(const GpioPin* gpio);
/* Runs one step: the leader goes out (once or before every poll) until it comes back, within
 * 1000 ms. */
bool intercom_sync_sequence(RuvoHalSerialHandle* serial, const IntercomSyncSequence* sequence);
/* Both steps in order; true when both succeeded. */
bool intercom_sync_serial(RuvoHalSerialHandle* serial);

#ifdef __cplusplus
}
#endif
