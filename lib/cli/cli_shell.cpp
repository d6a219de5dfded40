/*
 * Runs one terminal session on a thread of its own, where an event loop reacts to incoming bytes,
 * a broken pipe, a key timeout and queued notifications. Bytes pass through the ANSI parser to
 * become key combos, which go first to the completions and then, when these decline, to the line
 * editor. cli_shell_execute_command splits a line into name and arguments and runs the match on
 * this thread or on a new one. Callers allocate, configure, start, join and free in that order;
 * the thread itself creates the line, completions, parser and loop and takes them down again.
 */
#include "cli_shell.h"

#include <stdio.h>
#include <stdlib.h>

#include <ruvo/core/check.h>
#include <ruvo/core/kernel.h>
#include <ruvo/core/log.h>
#include <ruvo/core/record.h>

#include "cli_shell_i.h"

/* The loader stays open while a command runs, so no application start races the command. */
#define CLI_SHELL_RECORD_LOADER "loader"

static int32_t cli_shell_thread(void* context);

CliShell* cli_shell_alloc(
    CliShellMotd motd,
    void* context,
    PipeSide* pipe,
    CliRegistry* registry,
    const CliCommandExternalConfig* ext_config
) {
    ruvo_check(motd);
    ruvo_check(pipe);
    ruvo_check(registry);

    // Zeroed, so the prompt, registries[1] and the objects that the thread creates stay null until
    // set.
    CliShell* shell = (CliShell*)calloc(1, sizeof(CliShell));
    ruvo_check(shell);
    shell->motd = motd;
    shell->callback_context = context;
    shell->pipe = pipe;
    shell->registries[0] = registry;
    shell->ext_config = ext_config;
    // Created here and not on the thread, so notifications can be queued before the start and
    // discarded after the end.
    shell->api_queue =
        ruvo_message_queue_alloc(CLI_SHELL_API_QUEUE_SIZE, sizeof(CliShellApiRequest));

    shell->thread = ruvo_thread_alloc_ex("CliShell", CLI_SHELL_STACK_SIZE, cli_shell_thread, shell);
    return shell;
}

void cli_shell_free(CliShell* shell) {
    ruvo_check(shell);
    ruvo_check(ruvo_thread_get_state(shell->thread) == RuvoThreadStateStopped);
    // A caller still blocked in cli_shell_notification_print would be left waiting on a dead
    // queue, so discard notifications before freeing.
    ruvo_message_queue_free(shell->api_queue);
    ruvo_thread_free(shell->thread);
    free(shell->prompt);
    free(shell);
}

void cli_shell_start(CliShell* shell) {
    ruvo_check(shell);
    ruvo_thread_start(shell->thread);
}

void cli_shell_join(CliShell* shell) {
    ruvo_check(shell);
    ruvo_thread_join(shell->thread);
}

void cli_shell_set_prompt(CliShell* shell, const char* prompt) {
    ruvo_check(shell);
    // The thread formats the prompt once at its start and reads the name for notifications without
    // a lock, hence no change while it runs.
    ruvo_check(ruvo_thread_get_state(shell->thread) == RuvoThreadStateStopped);
    free(shell->prompt);
    shell->prompt = prompt ? strdup(prompt) : NULL;
}

// Hands the pipe over to the thread, which frees it as its last act; the caller must not touch the
// pipe after that. cli_shell_free does not free it, so a shell never started leaves it to the
// caller.
void cli_shell_free_pipe_on_exit(CliShell* shell) {
    ruvo_check(shell);
    ruvo_check(ruvo_thread_get_state(shell->thread) == RuvoThreadStateStopped);
    shell->free_pipe_on_exit = true;
}

// The string stays the shell's and lasts until the next cli_shell_set_prompt or the free; null
// when no prompt is set.
const char* cli_shell_get_prompt(CliShell* shell) {
    ruvo_check(shell);
    return shell->prompt;
}

const char* cli_shell_formatted_prompt(CliShell* shell) {
    return ruvo_string_get_cstr(shell->formatted_prompt);
}

// Cursor columns are computed from this length, so each character of the prompt has to take
// exactly one column on the terminal.
size_t cli_shell_prompt_length(CliShell* shell) {
    return ruvo_string_size(shell->formatted_prompt);
}

void cli_shell_print_prompt(CliShell* shell) {
    printf("\r\n%s", cli_shell_formatted_prompt(shell));
    fflush(stdout);
}

void cli_shell_stop(CliShell* shell) {
    ruvo_event_loop_stop(shell->event_loop);
}

/* Notifications */

void cli_shell_notification_print(CliShell* shell, const char* text) {
    ruvo_check(shell);
    ruvo_check(text);
    CliShellApiRequest request = {
        .type = CliShellApiRequestTypeNotification,
        .api_lock = ruvo_api_lock_alloc(),
        .notification = ruvo_string_alloc_set_str(text),
    };
    /* A full queue means other callers wait for the same shell: queue up behind them. */
    ruvo_check(ruvo_message_queue_put(shell->api_queue, &request, RuvoWaitForever) == RuvoStatusOk);
    // The queued request carries just pointers, so the text must outlive the wait. The shell's own
    // thread must not come here: it would wait for an unlock that it alone can give.
    ruvo_api_lock_wait_and_free(request.api_lock);
    ruvo_string_free(request.notification);
}

// Takes what is queued without waiting and frees nothing, because each released caller frees its
// own text and lock.
void cli_shell_discard_notifications(CliShell* shell) {
    ruvo_check(shell);
    CliShellApiRequest request;
    while (ruvo_message_queue_get(shell->api_queue, &request, 0) == RuvoStatusOk)
        ruvo_api_lock_unlock(request.api_lock);
}

// Overwrites the edited line from column 1, prints each "\r\n"-separated piece with its own tag,
// then draws the line and any open grid again below. For "a\r\nb" the first piece is start 0,
// length 1; the next begins at 3 and, with no separator left, ends the loop.
static void cli_shell_print_notification(CliShell* shell, const RuvoString* text) {
    const char* name = shell->prompt ? shell->prompt : "notification";
    printf("\033[1G");
    RuvoString* piece = ruvo_string_alloc();
    size_t start = 0;
    while (true) {
        size_t end = ruvo_string_search_str(text, "\r\n", start);
        size_t length = (end == SIZE_MAX ? ruvo_string_size(text) : end) - start;
        ruvo_string_set_n(piece, text, start, length);
        printf("\033[96m[%s]\033[0m %s\033[0m\033[0K\r\n", name, ruvo_string_get_cstr(piece));
        if (end == SIZE_MAX)
            break;
        start = end + 2;
    }
    ruvo_string_free(piece);

    cli_shell_line_redraw(shell->line);
    cli_shell_completions_rerender_if_shown(shell->completions);
    fflush(stdout);
}

static void cli_shell_api_request(void* object, void* context) {
    CliShell* shell = (CliShell*)context;
    CliShellApiRequest request;
    ruvo_check(ruvo_message_queue_get((RuvoMessageQueue*)object, &request, 0) == RuvoStatusOk);
    if (request.type == CliShellApiRequestTypeNotification)
        cli_shell_print_notification(shell, request.notification);
    // Comes after printing, since the woken caller frees the text at once.
    ruvo_api_lock_unlock(request.api_lock);
}

/* Keys */

static bool cli_shell_key_combo_equal(CliKeyCombo a, CliKeyCombo b) {
    return a.modifiers == b.modifiers && a.key == b.key;
}

// An action that returns false has declined the key, so the search goes on and ends at the
// fallback. The result tells whether the component consumed the key.
static bool
cli_shell_dispatch_to(const CliShellKeyComboSet* set, void* component, CliKeyCombo combo) {
    for (size_t i = 0; i < set->count; i++) {
        if (cli_shell_key_combo_equal(set->records[i].combo, combo) &&
            set->records[i].action(combo, component))
            return true;
    }
    return set->fallback && set->fallback(combo, component);
}

static void cli_shell_process_parser_result(CliShell* shell, CliAnsiParserResult result) {
    if (!result.is_done || result.result.key == CliKeyUnrecognized)
        return;
    // Completions go first so that an open grid can take arrows and Enter; otherwise the same
    // combo reaches the line editor.
    if (!cli_shell_dispatch_to(
            &cli_shell_completions_key_combo_set, shell->completions, result.result
        ))
        cli_shell_dispatch_to(&cli_shell_line_key_combo_set, shell->line, result.result);
    fflush(stdout);
}

// A lone Esc sends the same byte that begins an arrow key's sequence, so silence tells them apart.
// Every arriving byte restarts the timer; on expiry the parser learns that nothing followed.
static void cli_shell_ansi_timeout(void* context) {
    CliShell* shell = (CliShell*)context;
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed_timeout(shell->ansi_parser));
}

static void cli_shell_data_arrived(PipeSide* pipe, void* context) {
    (void)pipe;
    CliShell* shell = (CliShell*)context;
    ruvo_event_loop_timer_start(
        shell->ansi_parsing_timer, ruvo_ms_to_ticks(CLI_SHELL_ANSI_TIMEOUT_MS)
    );
    char byte = 0;
    ruvo_check(ruvo_thread_stdin_read(&byte, 1, RuvoWaitForever) == 1);
    cli_shell_process_parser_result(shell, cli_ansi_parser_feed(shell->ansi_parser, byte));
}

static void cli_shell_pipe_broken(PipeSide* pipe, void* context) {
    CliShell* shell = (CliShell*)context;
    /* What the peer sent before it went is still handled. */
    if (pipe_bytes_available(pipe) == 0)
        ruvo_event_loop_stop(shell->event_loop);
}

// Must run on the shell's thread, because standard streams belong to the calling thread.
static void cli_shell_bind_pipe(CliShell* shell) {
    pipe_install_as_stdio(shell->pipe);
    pipe_attach_to_event_loop(shell->pipe, shell->event_loop);
    pipe_set_callback_context(shell->pipe, shell);
    pipe_set_data_arrived_callback(shell->pipe, cli_shell_data_arrived, 0);
    pipe_set_broken_callback(shell->pipe, cli_shell_pipe_broken, 0);
}

// Undoes the binding so that a command's thread has the pipe to itself, and so that the loop can
// be freed at the end.
static void cli_shell_unbind_pipe(CliShell* shell) {
    pipe_detach_from_event_loop(shell->pipe);
    ruvo_thread_set_stdout_callback(NULL, NULL);
    ruvo_thread_set_stdin_callback(NULL, NULL);
}

/* Commands */

typedef struct {
    CliRegistryCommand command;
    PipeSide* pipe;
    RuvoString* args;
} CliShellCommandRun;

static int32_t cli_shell_command_thread(void* context) {
    CliShellCommandRun* run = (CliShellCommandRun*)context;
    if (!(run->command.flags & CliCommandFlagDontAttachStdio))
        pipe_install_as_stdio(run->pipe);
    run->command.execute_callback(run->pipe, run->args, run->command.context);
    fflush(stdout);
    return 0;
}

// For "led r 255" the space is at 3: the arguments are the 5 characters from 4, "r 255", and the
// name becomes "led". The arguments are copied out first, since cutting the name drops them.
void cli_shell_execute_command(CliShell* shell, const RuvoString* command) {
    ruvo_check(shell);
    ruvo_check(command);

    RuvoString* name = ruvo_string_alloc_set(command);
    RuvoString* args = ruvo_string_alloc();
    size_t space = ruvo_string_search_char(name, ' ', 0);
    if (space != SIZE_MAX) {
        ruvo_string_set_n(args, name, space + 1, ruvo_string_size(name) - space - 1);
        ruvo_string_left(name, space);
    }

    ruvo_record_open(CLI_SHELL_RECORD_LOADER);

    CliRegistryCommand found;
    bool exists = false;
    // The caller's registry is searched before the built-ins, so a command named "help" there
    // takes precedence over the built-in one.
    for (size_t i = 0; i < CLI_SHELL_REGISTRY_COUNT && !exists; i++) {
        exists = cli_registry_get_command(shell->registries[i], name, &found);
    }

    if (!exists) {
        printf(
            "\033[31mcould not find command `%s`, try `help`\033[0m", ruvo_string_get_cstr(name)
        );
    } else if (found.flags & CliCommandFlagUseShellThread) {
        // The pipe stays bound here, and the event loop stands still until the callback returns.
        found.execute_callback(shell->pipe, args, found.context);
    } else {
        // Lives on this stack frame, which is enough because the thread is joined before the frame
        // ends.
        CliShellCommandRun run = {.command = found, .pipe = shell->pipe, .args = args};
        cli_shell_unbind_pipe(shell);
        RuvoThread* thread = ruvo_thread_alloc_ex(
            ruvo_string_get_cstr(name), found.stack_depth, cli_shell_command_thread, &run
        );
        ruvo_thread_start(thread);
        ruvo_thread_join(thread);
        ruvo_thread_free(thread);
        cli_shell_bind_pipe(shell);
    }

    ruvo_record_close(CLI_SHELL_RECORD_LOADER);
    ruvo_string_free(args);
    ruvo_string_free(name);
}

/* Built-in commands */

typedef struct {
    size_t printed;
} CliShellHelpWalk;

static bool
cli_shell_help_name(const char* name, const CliRegistryCommand* command, void* context) {
    (void)command;
    CliShellHelpWalk* walk = (CliShellHelpWalk*)context;
    printf("%-30s", name);
    // The count runs on across registries, so the second one continues the row that the first left
    // unfinished.
    walk->printed++;
    if (walk->printed % CLI_SHELL_COLUMNS == 0)
        printf("\r\n");
    return true;
}

static void cli_shell_command_help(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    CliShell* shell = (CliShell*)context;
    printf("Available commands:\r\n\033[32m");
    CliShellHelpWalk walk = {0};
    for (size_t i = 0; i < CLI_SHELL_REGISTRY_COUNT; i++) {
        CliRegistry* registry = shell->registries[i];
        cli_registry_lock(registry);
        cli_registry_commands_walk(cli_registry_get_commands(registry), cli_shell_help_name, &walk);
        cli_registry_unlock(registry);
    }
    if (shell->ext_config) {
        printf("\033[0m\r\nIf you added a new external command and can't see it above, run "
               "`reload_ext_cmds`");
    }
    printf("\033[0m\r\nFind out more: %s", CLI_SHELL_DOCS_URL);
}

// Runs on the shell's thread, so it may touch the line and the loop without a lock.
static void cli_shell_command_exit(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    CliShell* shell = (CliShell*)context;
    cli_shell_line_set_about_to_exit(shell->line);
    cli_shell_stop(shell);
}

/* Thread */

static int32_t cli_shell_thread(void* context) {
    CliShell* shell = (CliShell*)context;
    // Nothing has been created yet at this point, so this path has only the pipe to consider.
    if (pipe_state(shell->pipe) == PipeStateBroken) {
        /* The peer left before the shell started: what was asked of the end still holds. */
        if (shell->free_pipe_on_exit) {
            pipe_free(shell->pipe);
            shell->pipe = NULL;
        }
        return 0;
    }

    const CliCommandFlag builtin_flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
    CliRegistry* builtins = cli_registry_alloc();
    cli_registry_add_command(builtins, "help", builtin_flags, cli_shell_command_help, shell);
    cli_registry_add_command(builtins, "?", builtin_flags, cli_shell_command_help, shell);
    cli_registry_add_command(builtins, "exit", builtin_flags, cli_shell_command_exit, shell);
    shell->registries[1] = builtins;
    // A prompt of "cli" gives "cli>: ", none gives ">: ".
    shell->formatted_prompt = ruvo_string_alloc_printf("%s>: ", shell->prompt ? shell->prompt : "");

    shell->line = cli_shell_line_alloc(shell);
    shell->completions = cli_shell_completions_alloc(shell->registries, shell, shell->line);
    shell->ansi_parser = cli_ansi_parser_alloc();
    shell->event_loop = ruvo_event_loop_alloc();
    shell->ansi_parsing_timer = ruvo_event_loop_timer_alloc(
        shell->event_loop, cli_shell_ansi_timeout, RuvoEventLoopTimerTypeOnce, shell
    );
    ruvo_event_loop_subscribe_message_queue(
        shell->event_loop, shell->api_queue, RuvoEventLoopEventIn, cli_shell_api_request, shell
    );

    cli_shell_bind_pipe(shell);

    RUVO_LOG_D(CLI_SHELL_TAG, "Started");
    // Needs the pipe bound first, or the banner would not reach the terminal.
    shell->motd(shell->callback_context);
    cli_shell_print_prompt(shell);

    ruvo_event_loop_run(shell->event_loop);
    RUVO_LOG_D(CLI_SHELL_TAG, "Stopped");

    // Order matters: the queue, the pipe and the timer leave the loop before it is freed, and the
    // built-ins go after the completions that list them. The queue itself survives for
    // cli_shell_discard_notifications.
    ruvo_event_loop_unsubscribe(shell->event_loop, shell->api_queue);
    cli_shell_completions_free(shell->completions);
    shell->completions = NULL;
    cli_shell_line_free(shell->line);
    shell->line = NULL;
    cli_shell_unbind_pipe(shell);
    ruvo_event_loop_timer_free(shell->ansi_parsing_timer);
    shell->ansi_parsing_timer = NULL;
    ruvo_event_loop_free(shell->event_loop);
    shell->event_loop = NULL;
    cli_ansi_parser_free(shell->ansi_parser);
    shell->ansi_parser = NULL;
    cli_registry_free(builtins);
    shell->registries[1] = NULL;
    ruvo_string_free(shell->formatted_prompt);
    shell->formatted_prompt = NULL;
    if (shell->free_pipe_on_exit) {
        // Last, because unbinding still needed the pipe.
        pipe_free(shell->pipe);
        shell->pipe = NULL;
    }
    return 0;
}
