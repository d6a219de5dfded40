#pragma once

/* The co-processor's BLE radio on channel 5: GetStatus, Enable, Disable and each service's
 * initialisation are answered; a GATT table keeps the values the device gave and notified, and
 * a simulated central connects, reads, writes and subscribes. A co-processor reset returns it to
 * its power-on state (Reset, no services, no central). */

#include "control.h"

#include <string>
#include <vector>

void coproc_ble_start(void);

/* The control rows "ble ...". */
ControlReply coproc_ble_control(const std::vector<std::string>& args);
