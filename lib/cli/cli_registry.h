#pragma once

/* Command registry: every command of the system is a function registered by name. Lookups,
 * changes and walks may come from any thread; a recursive mutex serialises them. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <containers/pipe.h>
#include <ruvo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t CliCommandFlag;
enum : uint8_t {
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = (1 << 0),
    CliCommandFlagInsomniaSafe = (1 << 1),
    /* The command's thread keeps its own standard streams instead of the shell's pipe. */
    CliCommandFlagDontAttachStdio = (1 << 2),
    /* The command runs on the shell's thread instead of a thread of its own. */
    CliCommandFlagUseShellThread = (1 << 3),
    CliCommandFlagExternal = (1 << 4),
};

/* `pipe`: the shell's end of its pipe; `args`: the text after the first space of the command
 * line (empty when there is none); `context`: the registration's context. */
typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, RuvoString* args, void* context);

typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth; /* bytes of the thread that runs the command */
} CliRegistryCommand;

#define CLI_REGISTRY_DEFAULT_STACK_SIZE 4096

typedef struct CliRegistry CliRegistry;
/* The name-to-command dictionary of a registry; walked only between lock and unlock. */
typedef struct CliRegistryCommands CliRegistryCommands;

CliRegistry* cli_registry_alloc(void);
void cli_registry_free(CliRegistry* registry);

/* Inserts or replaces. A null name or callback, a name with a space, or DontAttachStdio together
 * with UseShellThread stops the system. */
void cli_registry_add_command_ex(
    CliRegistry* registry,
    const char* name,
    CliCommandFlag flags,
    CliCommandExecuteCallback callback,
    void* context,
    size_t stack_size
);
/* The same with a stack of CLI_REGISTRY_DEFAULT_STACK_SIZE bytes. */
void cli_registry_add_command(
    CliRegistry* registry,
    const char* name,
    CliCommandFlag flags,
    CliCommandExecuteCallback callback,
    void* context
);
/* Surrounding white space is ignored and inner spaces stand for underscores; a missing name is
 * no error. */
void cli_registry_delete_command(CliRegistry* registry, const char* name);
/* Copies the entry into `result`; false (and `result` untouched) when the name is unknown. */
bool cli_registry_get_command(
    CliRegistry* registry, const RuvoString* command, CliRegistryCommand* result
);

void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
/* For a walk under the registry's lock. */
CliRegistryCommands* cli_registry_get_commands(CliRegistry* registry);

/* Called once per entry in the dictionary's own order; false ends the walk. */
typedef bool (*CliRegistryCommandsWalkCallback
)(const char* name, const CliRegistryCommand* command, void* context);
void cli_registry_commands_walk(
    CliRegistryCommands* commands, CliRegistryCommandsWalkCallback callback, void* context
);
size_t cli_registry_commands_size(const CliRegistryCommands* commands);

#ifdef __cplusplus
}
#endif
