#pragma once

/* The BQ25798 charger on I2C1 (address 0x6B): its register file with the power-on defaults,
 * status from the battery and cable model, clear-on-read flags with their masks, the interrupt
 * line (PC6, low while an unmasked flag is set), big-endian ADC results refreshed while the ADC
 * is on, register reset, and the ship-FET control that cuts or resets the system's supply.
 * Host side only. */

#include <stdbool.h>
#include <stdint.h>

#include "sim_battery.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_CHARGER_I2C_ADDRESS 0x6B
/* Process exit status when the charger cuts the system's supply (ship mode or shutdown). */
#define SIM_EXIT_POWER_OFF 83

/* Attaches the chip to I2C1, releases its interrupt line and follows the battery model. */
void sim_charger_start(void);
void sim_charger_stop(void);
/* Power-on state: defaults, no flags, line released (tests, between cases). */
void sim_charger_reset(void);

/* A charger that does not answer on the bus. */
void sim_charger_set_present(bool present);
/* The next `count` data bytes written to register `reg` are refused (NACK), as by a charger
 * that lost a transfer on a disturbed bus. */
void sim_charger_refuse_writes(uint8_t reg, uint32_t count);
/* Another part-information byte (register 0x48). */
void sim_charger_set_part_information(uint8_t value);

/* Die temperature the ADC reports; NaN follows the charging current (the default). */
void sim_charger_set_die_temperature(float celsius);

/* The register as held, without the side effects of a bus read. */
uint8_t sim_charger_peek(uint8_t reg);
/* Whether the chip pulls its interrupt line low now. */
bool sim_charger_irq_asserted(void);
/* Falling edges of the interrupt line since the start or the last reset. */
uint32_t sim_charger_irq_edges(void);

typedef enum {
    SimChargerPowerCutShutdown = 1,
    SimChargerPowerCutShip = 2,
    SimChargerPowerCutReset = 3, /* system power reset: the supply goes off and on again */
} SimChargerPowerCut;

/* Runs when the ship-FET control acts: on the writer's thread as the write ends when it acts at
 * once, else on the chip's own thread (after the delay, or once the adapter is gone). The default
 * restarts the firmware through the chip's reset model for a reset, and otherwise saves the chip's
 * state and ends the process with SIM_EXIT_POWER_OFF. Null restores the default. */
typedef void (*SimChargerPowerHandler)(SimChargerPowerCut cut);
/* The default handler. */
void sim_charger_cut_power(SimChargerPowerCut cut);
void sim_charger_set_power_handler(SimChargerPowerHandler handler);

/* The ship-FET action written but not yet taken (0 for none). */
SimChargerPowerCut sim_charger_power_pending(void);

/* One line for the control interface: charger state, limits and what it sees. */
void sim_charger_describe(char* text, uint32_t size);

#ifdef __cplusplus
}
#endif
