#pragma once

/* Links between the chip-state store and the models that keep state in it. */

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "sim_reg.h"

/* Path of a state file, or "" when there is no data folder. */
std::string sim_chip_state_path(const char* name);
/* Reads exactly `size` bytes; false when missing or of another size. */
bool sim_chip_state_load(const char* name, void* data, size_t size);
/* Replaces the file at once (written beside and renamed). */
void sim_chip_state_save(const char* name, const void* data, size_t size);

/* Each model reloads its state when the data folder is set, and writes what it keeps lazily. */
void sim_rtc_state_load(void);
void sim_rtc_state_save(void);
void sim_flash_state_load(void);
void sim_uid_state_load(void);

/* The flash interface's programming registers (the interface's model hands them over). */
uint32_t sim_flash_ctl_read(const SimReg& reg, uint32_t stored);
uint32_t sim_flash_ctl_write(SimReg& reg, uint32_t old, uint32_t value);

/* A clock-controller register was written: unclocked peripherals fall back to reset. */
void sim_bus_gates_changed(void);
/* Called by sim_bus_gates_changed (at most a few per model file). */
void sim_bus_gate_listener_add(void (*listener)(void));

/* Clock gate and reset state of a peripheral (enable register bit and reset register bit). */
bool sim_gate_on(const SimReg& enable, const SimReg& reset, uint32_t mask);
