#pragma once

/* Replacements of the C library's formatting and standard-stream functions, bound at link time
 * with the linker's --wrap (target `ruvo_print_wrap`): calls of printf, snprintf, puts and the like
 * from statically linked code land here. Standard output and input are the calling thread's
 * own streams. Host: a caller that is no RuvoThread (a host thread of the simulator or a test
 * runner) keeps the host C library's streams, and streams other than stdout and stdin are the
 * host's own files and are passed on unchanged. */

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

int __wrap_printf(const char* format, ...);
int __wrap_vprintf(const char* format, va_list args);
int __wrap_sprintf(char* buffer, const char* format, ...);
int __wrap_snprintf(char* buffer, size_t size, const char* format, ...);
int __wrap_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int __wrap_puts(const char* text);
int __wrap_putchar(int byte);
int __wrap_putc(int byte, FILE* stream);
int __wrap_fflush(FILE* stream);
int __wrap_fgetc(FILE* stream);
int __wrap_getc(FILE* stream);
int __wrap_getchar(void);
[[noreturn]] void
__wrap___assert_func(const char* file, int line, const char* function, const char* expression);
/* The host C library's assertion hook. */
[[noreturn]] void __wrap___assert_fail(
    const char* expression, const char* file, unsigned int line, const char* function
);

#ifdef __cplusplus
}
#endif
