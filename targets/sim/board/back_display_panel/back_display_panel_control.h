#pragma once

/* The control command "capture back [--glass] <file.png>": the levels the back panel shows, or
 * (glass) the light it gives, as a PNG. */

#include "control.h"

/* `args` are the words after "capture": "back" and the file. */
ControlReply back_display_panel_capture_control(const std::vector<std::string>& args);
