#pragma once

/* The control command "audio": what the amplifier and the I2S link do, and the capture as a WAV
 * file in the data folder. */

#include "control.h"

ControlReply audio_control(const std::vector<std::string>& args);
