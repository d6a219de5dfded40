#pragma once

/* The command "loader": "open" starts an application through the desktop, "kill" stops the
 * running one. */

#include <cli/cli_registry.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOADER_CLI_COMMAND_NAME       "loader"
#define LOADER_CLI_COMMAND_STACK_SIZE 2048

void loader_cli_command(PipeSide* pipe, RuvoString* args, void* context);

/* Registers "loader" as its row of the command table does (default flags, no context,
 * LOADER_CLI_COMMAND_STACK_SIZE). */
void loader_cli_register(CliRegistry* registry);

#ifdef __cplusplus
}
#endif
