#pragma once

/* The front LED matrix as the board has it: nine chained 16-channel LED drivers on OCTOSPI1's
 * data and latch lines, a row-select shift register on SPI2 latched by TIM5's channel 2, the
 * grey-scale clock from TIM8, all behind the power switch on PB12. The model decodes the serial
 * stream (latch commands, configuration writes, Vsync, 384 groups of 9 grey-scale words) back
 * into the 72x16 picture and shows only what the scan actually lights. */

#include <stddef.h>
#include <stdint.h>

#define SIM_LED_MATRIX_WIDTH    72
#define SIM_LED_MATRIX_HEIGHT   16
#define SIM_LED_MATRIX_RGB_SIZE (SIM_LED_MATRIX_WIDTH * SIM_LED_MATRIX_HEIGHT * 3)
/* Scale of the picture for people: each LED a dot in a 10x10 cell. */
#define SIM_LED_MATRIX_DOT_SCALE 10

#ifdef __cplusplus
extern "C" {
#endif

/* Connects the model to the chip models, again after a test took their listeners (call before
 * the firmware starts). */
void sim_led_matrix_attach(void);
/* Back to power-on state, counters cleared (tests). */
void sim_led_matrix_reset(void);

/* The picture as lit: r, g, b per pixel, rows top to bottom; dark where no line is lit. Each
 * grey-scale value goes back to an 8-bit value through the inverse of the full-scale curve. */
void sim_led_matrix_capture_rgb(uint8_t* rgb);
/* The same from the drivers' memory, whatever the scan lights. */
void sim_led_matrix_memory_rgb(uint8_t* rgb);
/* The grey-scale word of one channel: pixel (x, y), colour 0 blue, 1 green, 2 red. */
uint16_t sim_led_matrix_word(uint32_t x, uint32_t y, uint32_t colour);

typedef struct {
    bool powered;    /* power switch line high */
    bool operating;  /* EnOp received since power-on */
    uint64_t frames; /* complete frames of 384 groups */
    uint64_t groups; /* data latches */
    uint64_t vsyncs;
    uint64_t commands[16]; /* latch commands by clock count (0: none) */
    uint64_t unknown_commands;
    uint64_t rejected_config; /* configuration writes without Preactive */
    uint16_t config[5][9];    /* WriteCfg1..4 and WriteCfg5Dbg: the 9 words in send order */
    bool config_written[5];
    uint64_t serial_clocks;
    uint64_t last_frame_ns; /* first byte to last latch of the latest complete frame */
    uint64_t row_latches;   /* shift-register latch edges */
    uint8_t row_latched;    /* the row byte on the shift register's outputs */
    uint32_t lit_lines;     /* scan lines lit in the last two cycles (bit per line) */
    bool gclk_running;
} SimLedMatrixState;

void sim_led_matrix_state(SimLedMatrixState* state);

/* The picture for people: each LED of `rgb` (as from sim_led_matrix_capture_rgb) a round dot
 * in a `scale` x `scale` cell on a dark panel, dark LEDs dim; `image` takes
 * (72 x scale) x (16 x scale) RGB pixels. */
void sim_led_matrix_draw_dots(const uint8_t* rgb, uint32_t scale, uint8_t* image);

/* PNG of the picture: exact 72x16 RGB (raw), or dots on a dark panel. */
bool sim_led_matrix_write_png(const char* path, bool raw, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif
