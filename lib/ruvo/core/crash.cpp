#include "check.h"

#include <stdio.h>
#include <stdlib.h>

/* Interim crash routine: prints the message and aborts. The full report replaces it. */
static const char* crash_message_text(const char* message) {
    switch((uintptr_t)message) {
    case RUVO_CRASH_CODE_FATAL:
        return "Fatal Error";
    case RUVO_CRASH_CODE_ASSERT:
        return "ruvo_assert failed";
    case RUVO_CRASH_CODE_CHECK:
        return "ruvo_check failed";
    default:
        return message;
    }
}

void __ruvo_crash_implementation(const char* message) {
    fprintf(stderr, "[CRASH] %s\n", crash_message_text(message));
    fflush(stderr);
    abort();
}

extern "C" void vAssertCalled(const char* file, int line) {
    (void)file;
    (void)line;
    ruvo_crash("FreeRTOS Assert");
}
