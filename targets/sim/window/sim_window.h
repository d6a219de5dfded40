#pragma once

/* The simulator window: both displays live as a person sees them, the strip of the board's state
 * under them, and the owner's controls on the keyboard and the mouse wheel. It is one more client
 * of the board models: pictures come from the same calls as `capture`, keys go through the
 * co-processor's hand as `key ... press|release` does.
 *
 * Keys: arrows Up/Down/Left/Right, Enter Ok, Space Start, Backspace or Escape Back (held keys
 * stay pressed on the device until released), the wheel or [ and ] turn the encoder, 1-5 set the
 * mode switch (zolt, status, off, apps, settings), F12 writes both captures to the current
 * folder. Closing the window stops the simulator as `quit` does. */

#include <stdint.h>

#include <string>
#include <vector>

#include "control.h"

/* Opens the window with the front at `front_scale` (the back at half of it). Without a display,
 * or where the window cannot open, logs one warning line and answers false: the simulator runs
 * on without it. */
bool sim_window_start(uint32_t front_scale);
/* Closes the window (before a simulated reset re-executes the process). */
void sim_window_stop(void);

/* window | window shot <file.png> */
ControlReply sim_window_control(const std::vector<std::string>& args);
