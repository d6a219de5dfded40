#pragma once

/* The general commands of every build. Each runs in its own command thread with the shell's pipe
 * as standard input and output; "log" and "top" run until Ctrl-C or a broken pipe. */

#include <cli/cli_registry.h>

#ifdef __cplusplus
extern "C" {
#endif

void cli_command_echo(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_free_blocks(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_uptime(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_free(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_log(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_top(PipeSide* pipe, RuvoString* args, void* context);

/* The uptime text for a number of seconds: "Uptime: DDd HHh MMm SSs", no line end. */
void cli_command_uptime_print(unsigned long seconds);

#ifdef __cplusplus
}
#endif
