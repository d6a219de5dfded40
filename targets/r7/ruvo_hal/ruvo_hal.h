#pragma once

/* The two bring-up stages of the board. */

#ifdef __cplusplus
extern "C" {
#endif

/* First stage, before the scheduler runs. */
void ruvo_hal_init_early(void);
/* Second stage, on "Init". */
void ruvo_hal_init(void);

#ifdef __cplusplus
}
#endif
