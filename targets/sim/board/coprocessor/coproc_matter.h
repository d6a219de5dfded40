#pragma once

/* The co-processor's Matter stack on channel 7: one virtual on/off switch, commissioned or not.
 * Frames are 3 bytes: Update 0 (to the device), Request 1 and Reset 2 (from it). A Reset frame
 * decommissions and turns the switch off; a co-processor reset turns the switch off (the fabric,
 * kept in its flash, stays). */

#include "control.h"

#include <string>
#include <vector>

void coproc_matter_start(void);

/* The control rows "matter ...". */
ControlReply coproc_matter_control(const std::vector<std::string>& args);
