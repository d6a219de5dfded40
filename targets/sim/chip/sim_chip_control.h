#pragma once

/* The simulator's "chip" control command: pins, clock, resets. */

#include <string>
#include <vector>

#include "control.h"

ControlReply sim_chip_control_command(const std::vector<std::string>& args);
