/* This folder is on the include path of every user of the core runtime, so this header also
 * stands in for the C library's <string.h>: it passes that one on first. */
#include_next <string.h>

#ifndef RUVO_STRING_H
#define RUVO_STRING_H

/* RuvoString: the system's heap string, always NUL-terminated; storage grows as needed (short
 * contents live in the object itself). Searches answer a position or SIZE_MAX. No lock: one thread
 * at a time. */

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RuvoString RuvoString;

RuvoString* ruvo_string_alloc(void);
RuvoString* ruvo_string_alloc_set(const RuvoString* source);
RuvoString* ruvo_string_alloc_set_str(const char* text);
RuvoString* ruvo_string_alloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
RuvoString* ruvo_string_alloc_vprintf(const char* format, va_list args);
void ruvo_string_free(RuvoString* string);
/* Empties the string and releases its heap storage. */
void ruvo_string_reset(RuvoString* string);
void ruvo_string_reserve(RuvoString* string, size_t capacity);
/* The destination takes over the source's contents; the source object is freed. */
void ruvo_string_move(RuvoString* destination, RuvoString* source);

/* Valid until the string next changes. */
const char* ruvo_string_get_cstr(const RuvoString* string);
size_t ruvo_string_size(const RuvoString* string);
bool ruvo_string_empty(const RuvoString* string);
char ruvo_string_get_char(const RuvoString* string, size_t index);
uint32_t ruvo_string_hash(const RuvoString* string);
/* Code points, or SIZE_MAX when the bytes are not valid UTF-8. */
size_t ruvo_string_utf8_length(const RuvoString* string);
int ruvo_string_cmp(const RuvoString* a, const RuvoString* b);
int ruvo_string_cmp_str(const RuvoString* a, const char* text);
/* Ignores ASCII case. */
int ruvo_string_cmpi_str(const RuvoString* a, const char* text);
bool ruvo_string_equal(const RuvoString* a, const RuvoString* b);
bool ruvo_string_equal_str(const RuvoString* a, const char* text);
bool ruvo_string_start_with(const RuvoString* a, const RuvoString* b);
bool ruvo_string_start_with_str(const RuvoString* a, const char* text);
bool ruvo_string_end_with_str(const RuvoString* a, const char* text);
size_t ruvo_string_search_str(const RuvoString* string, const char* needle, size_t start);
size_t ruvo_string_search_char(const RuvoString* string, char byte, size_t start);
/* Last position of the byte at or after `start`. */
size_t ruvo_string_search_rchar(const RuvoString* string, char byte, size_t start);

void ruvo_string_set(RuvoString* string, const RuvoString* source);
void ruvo_string_set_str(RuvoString* string, const char* text);
/* The `length` bytes of `source` from `offset`. */
void ruvo_string_set_n(RuvoString* string, const RuvoString* source, size_t offset, size_t length);
void ruvo_string_set_char(RuvoString* string, size_t index, char byte);
/* Replace the contents with the formatted text; answer its length. */
int ruvo_string_printf(RuvoString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int ruvo_string_vprintf(RuvoString* string, const char* format, va_list args);
/* Append the formatted text; answer its length. */
int ruvo_string_cat_printf(RuvoString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int ruvo_string_cat_vprintf(RuvoString* string, const char* format, va_list args);
void ruvo_string_cat(RuvoString* string, const RuvoString* other);
void ruvo_string_cat_str(RuvoString* string, const char* text);
void ruvo_string_push_back(RuvoString* string, char byte);
/* Keeps the first `count` bytes. */
void ruvo_string_left(RuvoString* string, size_t count);
/* Drops the first `index` bytes. */
void ruvo_string_right(RuvoString* string, size_t index);
void ruvo_string_mid(RuvoString* string, size_t index, size_t count);
/* Removes every leading and trailing byte that occurs in `characters`. */
void ruvo_string_trim(RuvoString* string, const char* characters);
void ruvo_string_replace_at(RuvoString* string, size_t position, size_t count, const char* text);
/* Replaces the first `old_text` at or after `start`; answers its position or SIZE_MAX. */
size_t ruvo_string_replace_str(
    RuvoString* string, const char* old_text, const char* new_text, size_t start
);
void ruvo_string_to_upper_in_place(RuvoString* string);

#ifdef __cplusplus
}
#endif

#endif
