#pragma once

/* The back display's controller: 160 x 80 grey panel, 4 bits per pixel, on SPI1 through the
 * fixed handle ruvo_hal_spi_bus_handle_back_display, with a data/command line and a panel supply
 * enable. Every call acquires and releases the bus itself; the only caller is the back display
 * service's thread. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <ruvo_hal_spi.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSD1320_WIDTH  160
#define SSD1320_HEIGHT 80
/* Two pixels per byte. */
#define SSD1320_FRAME_SIZE (SSD1320_WIDTH * SSD1320_HEIGHT / 2)

/* Entry length bytes of an init table: L followed by L + 1 command bytes sent as one command,
 * or one of these two. */
#define SSD1320_TABLE_WAIT 0xFE /* the next byte is a wait in milliseconds */
#define SSD1320_TABLE_END  0xFF

#define SSD1320_INIT_TABLE_SIZE 66
extern const uint8_t display_init_table_ssd1320[SSD1320_INIT_TABLE_SIZE];

/* D/C low, acquire, transmit, release. */
void ssd1320_send_command(RuvoHalSpiBusHandle* handle, const uint8_t* bytes, size_t length);
/* Walks an init table; an entry longer than 16 bytes, or a table without its end byte within
 * `table_length`, stops the system. */
void ssd1320_send_init_sequence(const uint8_t* table, size_t table_length);
/* Zeroes the frame's window of the display memory. */
void ssd1320_clear(void);
/* Pins, init table, cleared memory, panel supply on, panel on. */
void ssd1320_init(void);
/* Writes one frame of SSD1320_FRAME_SIZE bytes. */
void ssd1320_draw(const uint8_t* frame);
void ssd1320_set_contrast(uint8_t level);
/* true: panel off (0xAE); false: panel on (0xAF). */
void ssd1320_sleep_mode(bool sleep);

#ifdef __cplusplus
}
#endif
