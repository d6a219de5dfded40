/*
 * Sends every failed condition to one function that never returns, so the code after a check can
 * rely on it.
 */
#pragma once

/* Crash entry points. The message is a text or one of the small codes below. */

#include <stdint.h>

/* The codes travel in the pointer value itself, so it has to be compared with them before it is
   read as text. */
#define RUVO_CRASH_CODE_FATAL  0
#define RUVO_CRASH_CODE_ASSERT 1
#define RUVO_CRASH_CODE_CHECK  2

[[noreturn]] void __ruvo_crash_implementation(const char* message);

#define ruvo_crash(message) __ruvo_crash_implementation((const char*)(message))
#define ruvo_crash_fatal() \
    __ruvo_crash_implementation((const char*)(uintptr_t)RUVO_CRASH_CODE_FATAL)

#define ruvo_assert(x)                                                                   \
    do {                                                                                 \
        if (!(x))                                                                        \
            __ruvo_crash_implementation((const char*)(uintptr_t)RUVO_CRASH_CODE_ASSERT); \
    } while (0)

/* No build switch removes the test, so a call with side effects may stand inside it. */
#define ruvo_check(x)                                                                   \
    do {                                                                                \
        if (!(x))                                                                       \
            __ruvo_crash_implementation((const char*)(uintptr_t)RUVO_CRASH_CODE_CHECK); \
    } while (0)
