#pragma once

/* The command "input": "dump" prints the events of the hub "input_events" until Ctrl-C, "send"
 * publishes one event on it. */

#include <cli/cli_registry.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INPUT_CLI_COMMAND_NAME       "input"
#define INPUT_CLI_COMMAND_STACK_SIZE 2048

void input_cli_command(PipeSide* pipe, RuvoString* args, void* context);

/* Seam until the system command table exists: registers "input" as its row does (default
 * flags, no context, INPUT_CLI_COMMAND_STACK_SIZE). */
void input_cli_register(CliRegistry* registry);

#ifdef __cplusplus
}
#endif
