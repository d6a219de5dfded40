/*
 * Encodes 8-bit gray or RGB pixels with libpng into a temporary file and renames it over the
 * target. sim_png_write forwards to sim_png_write_text with no text chunks; that function checks
 * the arguments, owns the FILE and removes the temporary after a failure, while encode drives
 * libpng. A libpng error runs png_error_handler, which leaves its message in a PngErrorSink and
 * jumps back into encode, so the caller gets false and a reason.
 */
#include "sim_png.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct PngErrorSink {
    char text[160];
};

void png_error_handler(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
    snprintf(sink->text, sizeof(sink->text), "%s", message);
    // libpng does not allow an error handler to return, so control goes to the setjmp point in
    // encode.
    png_longjmp(png, 1);
}

void png_warning_handler(png_structp, png_const_charp) {}

void set_error(char* error, size_t error_size, const std::string& text) {
    if (error && error_size)
        snprintf(error, error_size, "%s", text.c_str());
}

// Kept apart from the setjmp frame so no object with a destructor lives across the longjmp.
bool encode(
    FILE* file,
    const uint8_t* pixels,
    uint32_t width,
    uint32_t height,
    int color_type,
    size_t row_bytes,
    const SimPngText* texts,
    size_t text_count,
    PngErrorSink* sink
) {
    png_structp png = png_create_write_struct(
        PNG_LIBPNG_VER_STRING, sink, png_error_handler, png_warning_handler
    );
    if (!png) {
        snprintf(sink->text, sizeof(sink->text), "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // A null info enters here without calling setjmp. Later libpng errors come back to this line
    // with a nonzero setjmp result, so one cleanup serves both cases.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        // The sink starts zeroed, so an empty text means the handler never ran and creating info
        // failed.
        if (!sink->text[0])
            snprintf(sink->text, sizeof(sink->text), "out of memory");
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(
        png,
        info,
        width,
        height,
        8,
        color_type,
        PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT
    );
    for (size_t i = 0; i < text_count; i++) {
        png_text chunk = {};
        chunk.compression = PNG_TEXT_COMPRESSION_NONE;
        chunk.key = const_cast<char*>(texts[i].key);
        chunk.text = const_cast<char*>(texts[i].text);
        chunk.text_length = strlen(texts[i].text);
        png_set_text(png, info, &chunk, 1);
    }
    // Text chunks must already be set here, because this call writes them ahead of the image data.
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; y++)
        png_write_row(png, pixels + (size_t)y * row_bytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool sim_png_write(
    const char* path,
    const uint8_t* pixels,
    uint32_t width,
    uint32_t height,
    SimPngFormat format,
    char* error,
    size_t error_size
) {
    return sim_png_write_text(path, pixels, width, height, format, nullptr, 0, error, error_size);
}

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
) {
    if (!path || !*path || !pixels || width == 0 || height == 0 || width > 16384 ||
        height > 16384) {
        set_error(error, error_size, "bad picture");
        return false;
    }
    int color_type = format == SimPngFormatRgb8 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    // A 72 pixel wide RGB picture has 216 bytes per row, with no padding between rows.
    size_t row_bytes = (size_t)width * (format == SimPngFormatRgb8 ? 3 : 1);

    // Written beside the target and renamed, so a reader never sees half a picture.
    std::string temp = std::string(path) + ".part";
    FILE* file = fopen(temp.c_str(), "wb");
    if (!file) {
        set_error(error, error_size, std::string("cannot write ") + path + ": " + strerror(errno));
        return false;
    }
    PngErrorSink sink = {};
    bool encoded = encode(file, pixels, width, height, color_type, row_bytes, texts, text_count, &sink);
    // Closed even after a failed encode, so the handle is released before the remove. fclose
    // flushes buffered data, so a full disk may show up only here.
    bool closed = fclose(file) == 0;
    if (!encoded || !closed) {
        remove(temp.c_str());
        set_error(
            error,
            error_size,
            std::string("cannot write ") + path + ": " + (encoded ? strerror(errno) : sink.text)
        );
        return false;
    }
    if (rename(temp.c_str(), path) != 0) {
        // Saved first because remove may overwrite errno.
        int e = errno;
        remove(temp.c_str());
        set_error(error, error_size, std::string("cannot write ") + path + ": " + strerror(e));
        return false;
    }
    return true;
}
