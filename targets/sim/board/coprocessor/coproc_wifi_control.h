#pragma once

/* The control command "wifi": the co-processor's radio (state, joined SSID, frame counters), its
 * access points and faults. The "wifi lan" rows belong to the LAN's own module. */

#include "control.h"

ControlReply coproc_wifi_control(const std::vector<std::string>& args);
