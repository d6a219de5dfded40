#pragma once

/* The system-wide command registry (record "cli"): the board commands, the rows of the command
 * table, the debug-mode commands that follow the battery-backed debug flag, and the TCP shell's
 * banner. */

#include <stdbool.h>

#include <cli/cli_registry.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI "cli"

#define CLI_COMMANDS_BOARD_STACK_SIZE 4096

/* System-start hook: builds the registry, creates the record, applies the debug flag. */
void cli_on_system_start(void);
/* Board commands, then the command table's rows in table order. */
void cli_commands_init(CliRegistry* registry);
/* Adds gpio, factory_reset and otp while the debug flag is set, else removes them. */
void cli_command_update_debug_mode(void);
/* The banner of the TCP shell. */
void cli_main_motd(void* context);

void cli_command_device_info(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_sysctl(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_display(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_status_lights(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_light_sensor(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_audio(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_sl_cli(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_date(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_gpio(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_factory_reset(PipeSide* pipe, RuvoString* args, void* context);
void cli_command_otp(PipeSide* pipe, RuvoString* args, void* context);

/* Runs `command` in the co-processor's shell and copies its output lines to standard output;
 * false when the bridge could not be started, broke, or the co-processor stayed silent past its
 * bounds (3 s for the first prompt, 5 s without a byte afterwards). */
bool cli_commands_coproc_exchange(const char* command);

#ifdef __cplusplus
}
#endif
