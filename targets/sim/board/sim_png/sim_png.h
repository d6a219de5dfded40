#pragma once
// Writes the simulator's display captures as PNG files.

#include <stddef.h>
#include <stdint.h>

typedef enum {
    SimPngFormatGray8, // one byte per pixel
    SimPngFormatRgb8,  // three bytes per pixel: red, green, blue
} SimPngFormat;

// A text chunk of the file: what the picture shows and how it was made (Latin-1, key at most
// 79 characters).
typedef struct {
    const char* key;
    const char* text;
} SimPngText;

// Writes width x height pixels, rows top to bottom, to path (replaced whole or left untouched).
// On failure returns false with a reason in error.
bool sim_png_write(
    const char* path,
    const uint8_t* pixels,
    uint32_t width,
    uint32_t height,
    SimPngFormat format,
    char* error,
    size_t error_size
);

// The same with `text_count` text chunks ahead of the pixels.
bool sim_png_write_text(
    const char* path,
    const uint8_t* pixels,
    uint32_t width,
    uint32_t height,
    SimPngFormat format,
    const SimPngText* texts,
    size_t text_count,
    char* error,
    size_t error_size
);
