#pragma once

/* The control command "capture back <file.png>": the back panel's picture as a PNG. */

#include "control.h"

/* `args` are the words after "capture": "back" and the file. */
ControlReply back_display_panel_capture_control(const std::vector<std::string>& args);
