#pragma once

/* The owner's controls on the control interface: "key", "encoder" and "switch". */

#include "control.h"

ControlReply coproc_input_key_control(const std::vector<std::string>& args);
ControlReply coproc_input_encoder_control(const std::vector<std::string>& args);
ControlReply coproc_input_switch_control(const std::vector<std::string>& args);
