#pragma once

/* Compiler and C library bindings of the TCP/IP stack. */

#include <errno.h>
#include <stdlib.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Diagnostic output of the stack, logged at Debug under "LwipGlue". */
void lwip_glue_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* A failed assertion of the stack: the crash routine with the assertion text. */
void lwip_glue_assert(const char* message) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

/* The C library's errno, which is per thread. */
#define LWIP_ERRNO_STDINCLUDE 1
/* struct timeval comes from the C library. */
#define LWIP_TIMEVAL_PRIVATE 0

#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        lwip_glue_log x;      \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x) lwip_glue_assert(x)

/* Seeded by the hardware layer. */
#define LWIP_RAND() ((u32_t)rand())
