#pragma once

/* The system's printf engine: allocation-free formatting used by every formatted text
 * (log records, strings, command output, replies). The C library's formatting and stream
 * functions are replaced by the __wrap_ functions of stdio_wrap.h at link time. */

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Widths (digits or "*", negative ones by their magnitude) and the precisions of numbers are
 * held at this many characters, so no conversion writes more than about this much; the
 * precision of "%s" only cuts the text and is taken as given. The answered length is held at
 * INT_MAX. */
#define PRINT_FIELD_MAX 4096U

/* Formats to the calling thread's standard output; answers the length of the whole text. */
int vprintf_(const char* format, va_list args);
int printf_(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* Formats into `buffer`: at most `count` - 1 characters plus the terminator (none when `count`
 * is 0). A null buffer only counts. Answers the length of the whole text, not what was stored. */
int vsnprintf_(char* buffer, size_t count, const char* format, va_list args);
int snprintf_(char* buffer, size_t count, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* Formats through `out`, one character at a time (no terminator is passed). */
typedef void (*PrintOutputCallback)(char character, void* context);
int vfctprintf_(PrintOutputCallback out, void* context, const char* format, va_list args);
int fctprintf_(PrintOutputCallback out, void* context, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
