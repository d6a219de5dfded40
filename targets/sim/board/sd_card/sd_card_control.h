#pragma once

/* The control command "sd_card": shows the card and injects its faults. */

#include "control.h"

ControlReply sd_card_control(const std::vector<std::string>& args);
/* Takes the fault held in the data folder ("fault <kind> [block] hold" keeps one there, "fault
 * none" drops it), so a card that is missing at power-on stays missing across restarts. Call
 * after sd_card_start, before the firmware starts. */
void sd_card_control_start(const std::string& data_dir);
