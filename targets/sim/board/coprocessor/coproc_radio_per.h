#pragma once

/* The co-processor's radio test applications inside its shell: "ble_per_test" and
 * "wifi_rf_test" take their parameters as shell lines, and while a test runs the shell reports
 * its statistics once per 1000 ms of kernel time ("917>: <name>: <value>"). Packets per second,
 * the share that fails and the RSSI are set from the control interface. */

#include <string>
#include <vector>

#include "control.h"

/* Hooks into the shell and starts the reporter (once). */
void coproc_radio_per_start(void);

/* "radio per [loss <0-100>|rssi <dBm>|rate <packets/s>|silent on|off|lines]". */
ControlReply coproc_radio_per_control(const std::vector<std::string>& args);
