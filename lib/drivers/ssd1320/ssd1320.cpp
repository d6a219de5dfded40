/*
 * Sends commands and frames to the display controller over SPI, with the D/C line telling the two
 * apart. ssd1320_init must come first: it sets up the pins, walks the init table, clears the
 * memory and only then powers and lights the panel. After that ssd1320_draw and ssd1320_clear each
 * open a frame through ssd1320_begin_frame, stream their data and release the bus, while the short
 * settings go through ssd1320_send_command.
 */
#include "ssd1320.h"

#include <core/check.h>
#include <core/kernel.h>

#include <ruvo_hal_gpio.h>
#include <ruvo_hal_resources.h>

#include <string.h>

// Holds the longest table entry: a length byte of 15 stands for 16 command bytes.
#define SSD1320_COMMAND_BUFFER 16
// Must divide SSD1320_FRAME_SIZE without remainder, or the end of the frame would stay uncleared:
// 6400 / 32 = 200 transfers.
#define SSD1320_CLEAR_CHUNK    32
#define SSD1320_TX_TIMEOUT     1000

/* clang-format off */
const uint8_t display_init_table_ssd1320[SSD1320_INIT_TABLE_SIZE] = {
    0, 0xAE,             /* display off */
    1, 0xD5, 0x22,       /* clock divider and oscillator */
    1, 0xA8, 0x4F,       /* multiplex ratio: 80 lines */
    1, 0xD3, 0x78,       /* display offset 120 */
    1, 0xA2, 0x00,       /* start line 0 */
    0, 0xA1,             /* segment remap */
    0, 0xC0,             /* common-output scan direction */
    1, 0xDA, 0x32,       /* common pins configuration */
    1, 0x81, 0x27,       /* contrast */
    1, 0xBC, 0x10,       /* pre-charge voltage */
    1, 0xD9, 0x42,       /* pre-charge period */
    1, 0xDB, 0x30,       /* VCOMH level */
    1, 0xAD, 0x10,       /* current reference */
    3, 0xD8, 0xD5, 0xF0, 0x21,
    15, 0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31,
        0x38, 0x3F,      /* grey-scale levels */
    1, 0x20, 0x00,       /* horizontal addressing */
    0, 0xA4,             /* display follows memory */
    0, 0xA6,             /* not inverted */
    SSD1320_TABLE_END,
};
/* clang-format on */

/* Column 0 to 0x4F (bytes), row 0 to 0x9F: the whole memory; a frame fills its first 80 rows. */
static const uint8_t ssd1320_window[6] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

static RuvoHalSpiBusHandle* const ssd1320_handle = &ruvo_hal_spi_bus_handle_back_display;

void ssd1320_send_command(RuvoHalSpiBusHandle* handle, const uint8_t* bytes, size_t length) {
    ruvo_hal_gpio_write(&gpio_back_display_dc, false);
    ruvo_hal_spi_acquire(handle);
    ruvo_hal_spi_bus_tx(handle, bytes, length, SSD1320_TX_TIMEOUT);
    ruvo_hal_spi_release(handle);
}

void ssd1320_send_init_sequence(const uint8_t* table, size_t table_length) {
    ruvo_check(table);
    uint8_t command[SSD1320_COMMAND_BUFFER];
    size_t offset = 0;
    for (;;) {
        /* The end byte must come before the table does. */
        ruvo_check(offset < table_length);
        const uint8_t length = table[offset];
        if (length == SSD1320_TABLE_END)
            break;
        // Tested before the length check below, which would reject 0xFE as an overlong entry.
        if (length == SSD1320_TABLE_WAIT) {
            ruvo_check(offset + 1 < table_length);
            ruvo_delay_ms(table[offset + 1]);
            offset += 2;
            continue;
        }
        ruvo_check(length < SSD1320_COMMAND_BUFFER);
        // An entry takes its length byte plus length + 1 command bytes. At offset 0 a length of 1
        // needs 3 bytes, so a table length of 2 stops here before anything is read past it.
        ruvo_check(offset + 2 + length <= table_length);
        memcpy(command, &table[offset + 1], (size_t)length + 1);
        ssd1320_send_command(ssd1320_handle, command, (size_t)length + 1);
        offset += (size_t)length + 2;
    }
}

// Returns with the bus still acquired and D/C high, so the caller can stream data at once and must
// release the bus itself. The window is sent for each frame because a frame fills only half of it;
// without that, the next one would carry on at row 80.
static void ssd1320_begin_frame(void) {
    ruvo_hal_spi_acquire(ssd1320_handle);
    ruvo_hal_gpio_write(&gpio_back_display_dc, false);
    ruvo_hal_spi_bus_tx(ssd1320_handle, ssd1320_window, sizeof(ssd1320_window), SSD1320_TX_TIMEOUT);
    ruvo_hal_gpio_write(&gpio_back_display_dc, true);
}

void ssd1320_clear(void) {
    static const uint8_t zeros[SSD1320_CLEAR_CHUNK] = {0};
    ssd1320_begin_frame();
    for (size_t i = 0; i < SSD1320_FRAME_SIZE / SSD1320_CLEAR_CHUNK; i++)
        ruvo_hal_spi_bus_tx(ssd1320_handle, zeros, sizeof(zeros), SSD1320_TX_TIMEOUT);
    ruvo_hal_spi_release(ssd1320_handle);
}

void ssd1320_draw(const uint8_t* frame) {
    ruvo_check(frame);
    ssd1320_begin_frame();
    ruvo_hal_spi_bus_tx(ssd1320_handle, frame, SSD1320_FRAME_SIZE, SSD1320_TX_TIMEOUT);
    ruvo_hal_spi_release(ssd1320_handle);
}

void ssd1320_init(void) {
    ruvo_hal_gpio_init(
        &gpio_back_display_vcc_en, GpioModeOutputPushPull, GpioPullNo, GpioSpeedMedium
    );
    ruvo_hal_gpio_write(&gpio_back_display_vcc_en, false);
    ruvo_hal_gpio_write(&gpio_back_display_dc, true);
    ruvo_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
    ruvo_delay_ms(1);
    ssd1320_send_init_sequence(display_init_table_ssd1320, sizeof(display_init_table_ssd1320));
    // The memory is zeroed while the panel is still off and unpowered, so its power-up contents
    // are not shown.
    ssd1320_clear();
    // The supply gets 5 ms to rise before the panel is switched on.
    ruvo_hal_gpio_write(&gpio_back_display_vcc_en, true);
    ruvo_delay_ms(5);
    ssd1320_sleep_mode(false);
    ruvo_delay_ms(10);
}

void ssd1320_set_contrast(uint8_t level) {
    const uint8_t command[2] = {0x81, level};
    ssd1320_send_command(ssd1320_handle, command, sizeof(command));
}

// Leaves the panel supply line as it is; only the controller's on/off command is sent.
void ssd1320_sleep_mode(bool sleep) {
    const uint8_t command = sleep ? 0xAE : 0xAF;
    ssd1320_send_command(ssd1320_handle, &command, 1);
}
