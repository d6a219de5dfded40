#pragma once

/* The control command "sd_card": shows the card and injects its faults. */

#include "control.h"

ControlReply sd_card_control(const std::vector<std::string>& args);
