#pragma once

/* The control command "usb": plugs and pulls the USB-C cable and scripts its power source. */

#include "control.h"

ControlReply usb_source_control(const std::vector<std::string>& args);
