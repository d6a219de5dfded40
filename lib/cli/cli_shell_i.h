#pragma once

/* Internals shared by the shell, its line editor and its completions. */

#include <ruvo/core/api_lock.h>
#include <ruvo/core/event_loop.h>
#include <ruvo/core/event_loop_timer.h>
#include <ruvo/core/message_queue.h>
#include <ruvo/core/string.h>
#include <ruvo/core/thread.h>

#include "cli_ansi.h"
#include "cli_shell.h"

#define CLI_SHELL_TAG            "CliShell"
#define CLI_SHELL_STACK_SIZE     4096
#define CLI_SHELL_API_QUEUE_SIZE 4
/* Silence after an Escape byte that makes it the Esc key. */
#define CLI_SHELL_ANSI_TIMEOUT_MS 10
/* The line being edited plus earlier commands, most recent first. */
#define CLI_SHELL_HISTORY_SIZE    10
/* Longest line the editor takes, in characters: a key that would make it longer gets the bell.
 * It also bounds the history, at most CLI_SHELL_HISTORY_SIZE lines of this length. */
#define CLI_SHELL_LINE_MAX        4096
#define CLI_SHELL_TRIM_CHARACTERS " \n\r\t"
/* Width of one cell in the help listing and the completion grid. */
#define CLI_SHELL_COLUMN_WIDTH 30
#define CLI_SHELL_COLUMNS      3

#ifndef CLI_SHELL_DOCS_URL
#define CLI_SHELL_DOCS_URL "https://docs.zolt.example/cli"
#endif

typedef bool (*CliShellKeyComboAction)(CliKeyCombo combo, void* component);

typedef struct {
    CliKeyCombo combo;
    CliShellKeyComboAction action;
} CliShellKeyComboRecord;

typedef struct {
    CliShellKeyComboAction fallback;
    size_t count;
    const CliShellKeyComboRecord* records;
} CliShellKeyComboSet;

typedef uint8_t CliShellApiRequestType;
enum : uint8_t {
    CliShellApiRequestTypeNotification = 0,
};

typedef struct {
    CliShellApiRequestType type;
    RuvoApiLock* api_lock;
    RuvoString* notification;
} CliShellApiRequest;

typedef struct CliShellLine CliShellLine;
typedef struct CliShellCompletions CliShellCompletions;

#define CLI_SHELL_REGISTRY_COUNT  2
#define CLI_SHELL_COMPONENT_COUNT 2

struct CliShell {
    CliShellMotd motd;
    void* callback_context;
    bool free_pipe_on_exit;
    /* [0] the registry given at creation, [1] the built-in commands. */
    CliRegistry* registries[CLI_SHELL_REGISTRY_COUNT];
    const CliCommandExternalConfig* ext_config;
    RuvoThread* thread;
    char* prompt;
    RuvoMessageQueue* api_queue;
    RuvoEventLoop* event_loop;
    CliAnsiParser* ansi_parser;
    RuvoEventLoopTimer* ansi_parsing_timer;
    CliShellCompletions* completions;
    CliShellLine* line;
    PipeSide* pipe;
    /* "<prompt>>: ", made when the thread starts. */
    RuvoString* formatted_prompt;
};

typedef uint8_t CliCharClass;
enum : uint8_t {
    CliCharClassWord = 0,
    CliCharClassSpace = 1,
    CliCharClassOther = 2,
};

typedef uint8_t CliSkipDirection;
enum : uint8_t {
    CliSkipDirectionLeft = 0,
    CliSkipDirectionRight = 1,
};

/* Shell. */
const char* cli_shell_formatted_prompt(CliShell* shell);
size_t cli_shell_prompt_length(CliShell* shell);
/* "\r\n<prompt>" and a flush. */
void cli_shell_print_prompt(CliShell* shell);
void cli_shell_execute_command(CliShell* shell, const RuvoString* command);
void cli_shell_stop(CliShell* shell);

/* Line editor. */
CliShellLine* cli_shell_line_alloc(CliShell* shell);
void cli_shell_line_free(CliShellLine* line);
extern const CliShellKeyComboSet cli_shell_line_key_combo_set;
/* The line on screen: the one being edited or a history entry. */
RuvoString* cli_shell_line_get_selected(CliShellLine* line);
size_t cli_shell_line_get_line_position(CliShellLine* line);
void cli_shell_line_set_line_position(CliShellLine* line, size_t position);
/* A shown history entry is copied into the line being edited, which is shown instead. */
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line);
void cli_shell_line_set_about_to_exit(CliShellLine* line);
/* "\033[1G<prompt><line>\033[0K" and the cursor column. */
void cli_shell_line_redraw(CliShellLine* line);
CliCharClass cli_shell_line_char_class(char character);
size_t cli_shell_line_skip_run(const RuvoString* text, size_t position, CliSkipDirection direction);

/* Completions. */
CliShellCompletions*
cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell, CliShellLine* line);
void cli_shell_completions_free(CliShellCompletions* completions);
extern const CliShellKeyComboSet cli_shell_completions_key_combo_set;
/* Draws the grid again when it is shown (after a notification). */
void cli_shell_completions_rerender_if_shown(CliShellCompletions* completions);
