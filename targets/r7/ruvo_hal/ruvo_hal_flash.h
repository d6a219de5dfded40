#pragma once

/* The flash controller: the option-byte fix for the USB-C line and OTP programming. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 512 bytes, programmed in 16-byte quad-words, each byte once (erased: 0xFF). */
#define RUVO_HAL_FLASH_OTP_BASE 0x0BFA0000UL
#define RUVO_HAL_FLASH_OTP_SIZE 512UL

/* Clears the PA15 pull-up option when set (resets the chip then). */
void ruvo_hal_flash_init(void);
/* False, writing nothing, unless the area is blank; misuse stops the system. */
bool ruvo_hal_flash_program_otp(uint32_t base, const uint8_t* data, uint16_t length);
/* Copies OTP bytes (any alignment inside the area; outside it stops the system). */
void ruvo_hal_flash_read_otp(uint32_t base, uint8_t* data, uint16_t length);

#ifdef __cplusplus
}
#endif
