#pragma once

/* The BH1730FVC ambient-light sensor at I2C address 0x29: a register file behind command bytes
 * (0x80 | register, auto-increment), whose two data channels count what a scenario's light
 * (lux and the infrared ratio DATA1/DATA0) gives through the maker's formula, at the configured
 * gain and integration time, while it is powered with its ADC on and one integration has passed.
 * It can be made not to answer, or to refuse a number of reads. */

#include <stdint.h>

#include <string>

/* Attaches the sensor to I2C1 (again after a stop, with its registers at reset). */
void sim_light_sensor_start(void);
void sim_light_sensor_stop(void);

/* The scenario: ambient light in lux (default 300) and DATA1/DATA0 (default 0.1). */
void sim_light_sensor_set_lux(double lux);
void sim_light_sensor_set_ir_ratio(double ratio);
double sim_light_sensor_lux(void);
double sim_light_sensor_ir_ratio(void);
/* Fixed counts instead of the scenario's, until the next scenario change. */
void sim_light_sensor_set_counts(uint16_t data0, uint16_t data1);
/* The counts the scenario gives at the present settings. */
void sim_light_sensor_scenario_counts(uint16_t* data0, uint16_t* data1);

/* Not answering: every address phase is refused. */
void sim_light_sensor_set_absent(bool absent);
/* The next `count` read transfers are refused at their address phase. */
void sim_light_sensor_fail_reads(uint32_t count);

/* A register as stored (data registers as the next read would give them). */
uint8_t sim_light_sensor_register(uint8_t reg);
bool sim_light_sensor_measuring(void);
/* One line for the control interface. */
std::string sim_light_sensor_describe(void);
