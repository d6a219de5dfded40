#pragma once

/* The two bring-up stages of the board. */

#ifdef __cplusplus
extern "C" {
#endif

/* First stage, from main before the scheduler runs, on the 4 MHz reset clock. */
void ruvo_hal_init_early(void);
/* Second stage, on "Init" with the kernel running, at 160 MHz. */
void ruvo_hal_init(void);
/* Undoes the first stage before the jump into the system bootloader. */
void ruvo_hal_deinit_early(void);

#ifdef __cplusplus
}
#endif
