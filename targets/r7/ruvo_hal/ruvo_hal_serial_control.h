#pragma once

/* Ownership of the serial ports and routing of the log. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalSerialIdUsart1 = 0,
    RuvoHalSerialIdUsart2 = 1,
    RuvoHalSerialIdUsart3 = 2,
    RuvoHalSerialIdUart4 = 3,
    RuvoHalSerialIdUart5 = 4,
    RuvoHalSerialIdUsart6 = 5,
    RuvoHalSerialIdMax = 6,
} RuvoHalSerialId;

/* Attaches the log output to the port at the baud rate. */
void ruvo_hal_serial_control_set_logging_config(RuvoHalSerialId serial_id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif
