#pragma once

/* The control commands "link" (faults of the intercom link) and "lights" (the last status-light
 * command the co-processor received, or with "history [n]" the last n with their ticks). */

#include "control.h"

ControlReply coproc_link_control(const std::vector<std::string>& args);
ControlReply coproc_lights_control(const std::vector<std::string>& args);
/* The name of a status-light preset as these rows show it ("static_color"). */
const char* coproc_lights_preset_name(uint8_t preset);
