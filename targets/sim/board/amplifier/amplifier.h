#pragma once

/* The NS4168 amplifier as its one control line (PH3) sees it: low is off; after a low of 100 µs
 * or more that followed a held line, the rising edges count the mode, which is taken once the line
 * has stayed high for 1 ms. */

#include <stdint.h>

#include <string>

enum class SimAmplifierState {
    Off,      /* line low (or never driven) */
    Starting, /* pulse train running */
    On,       /* line held high: playing in the counted mode */
};

/* Attaches to the pin model (again after a stop). */
void sim_amplifier_start(void);
void sim_amplifier_stop(void);

SimAmplifierState sim_amplifier_state(void);
/* Rising edges of the last train (the mode); 0 before the first. */
uint32_t sim_amplifier_pulses(void);
/* Rising edges since the start. */
uint64_t sim_amplifier_rising_edges(void);
/* The high-pass corner a pulse count selects ("65Hz"), or "unknown". */
const char* sim_amplifier_mode_name(uint32_t pulses);
const char* sim_amplifier_state_name(SimAmplifierState state);
/* One line: state, mode and what the I2S link plays. */
std::string sim_amplifier_describe(void);
