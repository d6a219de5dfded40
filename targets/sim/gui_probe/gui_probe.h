#pragma once

/* The simulator's GUI probe: places and clears a label, an .anim player or a Lottie view on a
 * display's Main layer through the GUI's own API, so a person or a test sees the GUI's path to
 * both display models end to end and can watch files play; surveys the labels both displays
 * show (their texts, ink and the areas they may draw in, as JSON), for the clipping check. */

#include "control.h"

#include <string>
#include <vector>

/* gui label <front|back> <text...> | gui anim <front|back> <path> |
 * gui lottie <front|back> <path> | gui clear | gui labels */
ControlReply gui_probe_control(const std::vector<std::string>& args);
