#pragma once

/* The simulator's standard error: one writer for the log port's stream and the simulator's own
 * messages, so a reader (a person or a test) always gets whole lines, never two spliced. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the log port's stream: complete lines go out at once, a line still open waits for its
 * end (or goes out as it stands after a short quiet time, so a prompt shows). */
void sim_console_stream(const char* data, size_t size);
/* One message of the simulator's own, written whole between two lines of the stream. */
void sim_console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* Writes out an open line as it stands (before the process ends). */
void sim_console_flush(void);

#ifdef __cplusplus
}
#endif
