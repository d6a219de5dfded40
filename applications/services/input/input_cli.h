#pragma once

/* The command "input": "dump" prints the events of the hub "input_events" until Ctrl-C, "send"
 * publishes one event on it. */

#include <cli/cli_registry.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INPUT_CLI_COMMAND_NAME       "input"

void input_cli_command(PipeSide* pipe, RuvoString* args, void* context);

#ifdef __cplusplus
}
#endif
