#pragma once

/* Row scan of the front LED matrix: TIM5 paces 24 scan lines of 18 us, TIM8 gives each line its
 * grey-scale clock burst, SPI2 shifts the row-select byte of each line out by DMA, repeated for
 * ever. The end of a 24-line cycle can start a frame transfer of the driver. */

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rows off; then TIM5, TIM8, SPI2 and the scan DMA. */
void front_display_scan_init(void);
/* Scan DMA, SPI2, TIM8, TIM5 stopped and reset; pins to input. */
void front_display_scan_deinit(void);
void front_display_scan_start(void);
/* The row-select bytes (true) or no row selected (false). */
void front_display_scan_output_enable(bool enable);
/* The next completed scan cycle starts the armed frame transfer. */
void front_display_scan_data_sync_enable(void);
/* A frame start asked for and not yet given: the scan cycle's end or its TIM5 compare is still
 * to come. */
bool front_display_scan_data_sync_pending(void);

#ifdef __cplusplus
}
#endif
