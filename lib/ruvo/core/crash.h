#pragma once

/* The crash routine's report hooks and the host's halt behaviour. The entry points themselves
 * (ruvo_crash, ruvo_assert, ruvo_check) are in check.h. */

#include "check.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called during the report; the built-in one prints a line saying there is none. A board or an
 * application may define its own. */
void ruvo_crash_handler(void);

/* Host: after the report the process either exits with RUVO_CRASH_EXIT_STATUS (the default, so
 * tests can match the report) or stops the firmware and waits for ever (interactive runs, so a
 * debugger can be attached). */
typedef enum {
    RuvoCrashHostHaltExit = 0,
    RuvoCrashHostHaltWait = 1,
} RuvoCrashHostHalt;

#define RUVO_CRASH_EXIT_STATUS 70

void ruvo_crash_host_set_halt(RuvoCrashHostHalt halt);

/* Host: runs once after the report, before the process exits or waits (a simulator lets the last
 * bytes of its log port out here). Not run for a crash inside the report. */
void ruvo_crash_host_set_report_done_hook(void (*hook)(void));

/* Crash state kept for a debugger: the message slot and r0 to r11 and lr. The host cannot see
 * the chip's registers: they read as zero, lr is the crash call's return address. */
typedef struct {
    const char* message;
    uintptr_t registers[13];
} RuvoCrashState;

extern RuvoCrashState ruvo_crash_state;

#ifdef __cplusplus
}
#endif
