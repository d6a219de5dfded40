#pragma once

/* One interactive command line on one end of a byte pipe: banner, prompt, line editing with
 * history and tab completion, and the commands of a registry, each in a thread of its own unless
 * registered to run on the shell's thread. The peer is a terminal that sends keys and ANSI
 * sequences and understands ANSI output. */

#include <containers/pipe.h>

#include "cli_registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the banner; called once when the shell starts. */
typedef void (*CliShellMotd)(void* context);

typedef struct {
    const char* search_directory;
    const char* fal_prefix;
    const char* appid;
} CliCommandExternalConfig;

typedef struct CliShell CliShell;

/* `ext_config` is optional; the rest is required. */
CliShell* cli_shell_alloc(
    CliShellMotd motd,
    void* context,
    PipeSide* pipe,
    CliRegistry* registry,
    const CliCommandExternalConfig* ext_config
);
/* Only after the thread ended (cli_shell_join) or before it started. */
void cli_shell_free(CliShell* shell);
void cli_shell_start(CliShell* shell);
void cli_shell_join(CliShell* shell);

/* Only while the thread is not running. The name is copied; null means none. */
void cli_shell_set_prompt(CliShell* shell, const char* prompt);
void cli_shell_free_pipe_on_exit(CliShell* shell);
const char* cli_shell_get_prompt(CliShell* shell);

/* From any other thread: prints the text above the line being edited and returns once shown.
 * Waits while a command runs. */
void cli_shell_notification_print(CliShell* shell, const char* text);
/* After the shell has stopped (cli_shell_join returned): releases every caller still waiting in
 * cli_shell_notification_print; their texts are not shown. */
void cli_shell_discard_notifications(CliShell* shell);

#ifdef __cplusplus
}
#endif
