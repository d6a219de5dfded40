#pragma once

/* The control rows "wifi lan": the LAN's backend and counters, its DNS names and its time. */

#include "control.h"

ControlReply wifi_lan_control(const std::vector<std::string>& args);
