#pragma once

/* The control command "battery": presence, state of charge and system load of the cell. */

#include "control.h"

ControlReply battery_control(const std::vector<std::string>& args);
