#pragma once

/* The co-processor's user-data area (20480 bytes, kept in the data folder as
 * coproc/user_data.bin) and its channel-6 dialogue: NwpInit, Read (Ask, then the area in Read
 * records of 512 bytes), UserDataWipe, Write and NwpDeinit, each answered with Ask (a Write
 * outside the area with Nack). Faults for tests come from the control interface. */

#include <string>
#include <vector>

#include "control.h"

void coproc_userdata_start(const std::string& data_dir);

/* "coproc userdata [fill <seed>|fault none|nack <cmd>|silent <cmd>|short <bytes>|extra <bytes>|
 * malformed]". */
ControlReply coproc_userdata_control(const std::vector<std::string>& args);
