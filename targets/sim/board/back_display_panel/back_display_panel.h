#pragma once

/* The back display as the board has it: the SSD1320 controller on SPI1 (chip select PA6,
 * data/command PC4) with its display memory and command parser, the 160 x 80 panel behind it
 * (lit only while the controller is on and the supply enable PC0 is high), and the frame-sync
 * output FR on PC5. Host side only; the firmware never includes this. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BACK_PANEL_WIDTH  160
#define BACK_PANEL_HEIGHT 80
/* Display memory: 160 rows of 80 bytes, two 4-bit pixels per byte (low nibble first). */
#define BACK_PANEL_RAM_ROWS  160
#define BACK_PANEL_RAM_BYTES 80
/* Frames per second of the frame-sync output while it runs on its own. */
#define BACK_PANEL_FRAME_HZ 100

/* Attaches the controller to SPI1 and starts the frame-sync output. Call once, before the
 * firmware starts; false with a reason when it is already attached. */
bool back_display_panel_start(char* error, size_t error_size);
/* Stops the frame-sync output and detaches (tests; the simulator never needs it). */
void back_display_panel_stop(void);
/* Power-on state of the controller: memory cleared, display off, the init defaults. */
void back_display_panel_reset(void);

typedef struct {
    bool display_on;      /* 0xAF given, 0xAE not since */
    bool supply_on;       /* the panel supply enable line is high */
    bool lit;             /* both: the panel shows its picture */
    uint8_t contrast;     /* 0x81 argument */
    uint8_t multiplex;    /* lines driven: 0xA8 argument + 1 */
    uint8_t offset;       /* 0xD3 argument */
    uint8_t start_line;   /* 0xA2 argument */
    bool segment_remap;   /* 0xA1 */
    bool com_reversed;    /* 0xC8 */
    uint8_t addressing;   /* 0x20 argument: 0 horizontal, 1 vertical */
    uint8_t display_mode; /* 0xA4 normal, 0xA5 all on, 0xA6 normal, 0xA7 inverse (last given) */
    bool inverse;
    bool all_on;
    uint8_t column_start, column_end, row_start, row_end; /* window */
    uint8_t column, row;                                  /* write position */
    uint8_t grey_levels[15];                              /* 0xBE arguments */
    uint64_t commands;                                    /* complete commands parsed */
    uint64_t unknown_commands;
    uint64_t data_bytes;
} BackPanelState;

void back_display_panel_state(BackPanelState* state);
/* The last arguments given with `opcode` (up to 15); answers how many it takes. */
size_t back_display_panel_last_arguments(uint8_t opcode, uint8_t* arguments);

/* Copies the display memory (BACK_PANEL_RAM_ROWS x BACK_PANEL_RAM_BYTES bytes). */
void back_display_panel_ram(uint8_t* ram);
/* The levels the panel shows: BACK_PANEL_WIDTH x BACK_PANEL_HEIGHT bytes of 8-bit grey, rows
 * top to bottom, through the multiplex, offset, start line, remap, inverse and all-on settings;
 * a 4-bit level v shows as v x 17, whatever the grey-scale table and contrast; all black while
 * the panel is not lit. The frame the firmware drew, as its screen stream shows it. */
void back_display_panel_picture(uint8_t* pixels);
/* What a person sees on the glass: the same pixels, each level's light through the grey-scale
 * table (pulse of the level out of 63 clocks, level 0 dark) at the contrast's segment current
 * ((contrast + 1) / 256), as sRGB grey. */
void back_display_panel_glass(uint8_t* pixels);
/* The glass's grey of each level 0 to 15 at the present table and contrast. */
void back_display_panel_glass_greys(uint8_t* greys);

typedef enum {
    BackPanelViewMemory, /* back_display_panel_picture */
    BackPanelViewGlass,  /* back_display_panel_glass */
} BackPanelView;
/* Writes a view as a 160 x 80 greyscale PNG whose text chunks name the view ("Description")
 * and the contrast and grey-scale table ("Contrast", "Grey-scale table") it was taken at; the
 * contrast also goes to `taken_contrast` unless it is null. */
bool back_display_panel_capture_png(
    const char* path, BackPanelView view, uint8_t* taken_contrast, char* error, size_t error_size
);

/* Every byte the controller received while selected, with its data/command level (tests). */
typedef struct {
    uint8_t byte;
    bool data; /* D/C high */
} BackPanelByte;
/* Recording is off at start; turning it on clears what was kept. At most 1 MiB entries. */
void back_display_panel_record(bool on);
size_t back_display_panel_recorded(BackPanelByte* bytes, size_t max);

/* Frame-sync output: runs on its own at BACK_PANEL_FRAME_HZ on the fine clock while the display
 * is on; a test can stop it and give edges itself. */
void back_display_panel_fr_run(void);
void back_display_panel_fr_stop(void);
/* `count` full periods at once (rising, then falling edge), whatever the display's state. */
void back_display_panel_fr_step(uint32_t count);
uint64_t back_display_panel_fr_rising_edges(void);

#ifdef __cplusplus
}
#endif
