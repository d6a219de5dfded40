#pragma once

/* The control command "power": what the charger and the battery and cable models see. */

#include "control.h"

ControlReply charger_control_power(const std::vector<std::string>& args);
