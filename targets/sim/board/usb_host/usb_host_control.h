#pragma once

/* The control command "usbhost": the USB host's state, attach/detach, suspend/resume, and the
 * descriptors as a control transfer returns them. */

#include "control.h"

ControlReply usb_host_control(const std::vector<std::string>& args);
