#pragma once

/* The control command "capture front [--raw] <file.png>": the lit LED picture as dots on a dark
 * panel, or (raw) the exact 72x16 RGB picture. `args` are the words after "capture": "front",
 * then the options and the file. */

#include "control.h"

ControlReply led_matrix_capture_control(const std::vector<std::string>& args);
