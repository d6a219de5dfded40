#pragma once

/* Helpers that commands share: the "illegal option" reply and the Ctrl-C poll. */

#include <stdbool.h>

#include <containers/pipe.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_KEY_ETX 0x03

/* Prints "<cmd>: illegal option -- <arg>\r\nusage: <cmd> <usage>". */
void cli_print_usage(const char* cmd, const char* usage, const char* arg);
/* True when the pipe is broken, or when a waiting key (consumed) is Ctrl-C; false when nothing
 * waits. Long-running commands call it between steps. */
bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe);

#ifdef __cplusplus
}
#endif
