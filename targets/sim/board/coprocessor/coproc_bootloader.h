#pragma once

/* The co-processor's bootloader console on USART2's far end: banner, menu, line-rate change with
 * its 'U' leader exchange, image kind and slot, a Kermit receive and the verdict. A successful
 * install keeps the image in the data folder (coproc/m4.rps or coproc/nwp.rps), and the shell's
 * "device_info" shows each kept image's size and CRC-32. Verdicts and faults come from the
 * control interface. */

#include <stdint.h>

#include <string>
#include <vector>

#include "control.h"

/* Installs the persona as the co-processor's bootloader and its USART2 receiver. */
void coproc_bootloader_start(const std::string& data_dir);
/* Lines "m4_image: ..." and "nwp_image: ..." for the images kept. */
void coproc_bootloader_device_info(std::vector<std::string>& out);

/* "coproc bootloader [verdict success|fail|silent|fault none|mute|nak-storm|cut <n>|chatty|merged|
 * ack 13|22|limits <maxl> <maxlx>]". */
ControlReply coproc_bootloader_control(const std::vector<std::string>& args);
