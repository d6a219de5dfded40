#include "cli_commands_common.h"

#include <stdio.h>
#include <string.h>

#include <cli/cli_args.h>
#include <cli/cli_command.h>
#include <ruvo/core/check.h>
#include <ruvo/core/kernel.h>
#include <ruvo/core/log.h>
#include <ruvo/core/memmgr.h>
#include <ruvo/core/thread.h>

/* "log" polls for Ctrl-C this often. */
#define CLI_COMMAND_LOG_POLL_MS 100
/* Longest a logging thread waits for a client that does not read; after that the client's
 * share of the log is dropped until it has room again. */
#define CLI_COMMAND_LOG_SEND_TIMEOUT_MS     100
#define CLI_COMMAND_TOP_DEFAULT_INTERVAL_MS 1000

void cli_command_echo(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)context;
    printf("%s\r\n", ruvo_string_get_cstr(args));
}

void cli_command_free_blocks(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    memmgr_heap_printf_free_blocks();
}

void cli_command_uptime_print(unsigned long seconds) {
    printf(
        "Uptime: %02lud %02luh %02lum %02lus",
        seconds / 86400,
        (seconds / 3600) % 24,
        (seconds / 60) % 60,
        seconds % 60
    );
}

void cli_command_uptime(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    uint32_t frequency = ruvo_kernel_get_tick_frequency();
    cli_command_uptime_print(frequency ? ruvo_get_tick() / frequency : 0);
}

void cli_command_free(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

/* log */

static const char* const cli_command_log_usage[] = {
    "<log> — start logging using the current level from the system settings\r",
    "<log error> — only critical errors and other important messages\r",
    "<log warn> — non-critical errors and warnings including <log error>\r",
    "<log info> — non-critical information including <log warn>\r",
    "<log default> — the default system log level (equivalent to <log info>)\r",
    "<log debug> — debug information including <log info> (may impact system performance)\r",
    "<log trace> — system traces including <log debug> (may impact system performance)\r",
};

/* The log output of one "log" command. Calls come one at a time under the log's mutex. */
typedef struct {
    PipeSide* pipe;
    bool dropping;      /* the client fell behind: pieces are dropped */
    bool at_line_start; /* the last piece handed over or dropped ended a line */
    bool torn;          /* a line was cut when dropping began */
    unsigned long dropped;
} CliCommandLogOutput;

/* The TCP/IP stack's thread logs too (accepts, its own lines); it must never wait on a pipe
 * that only its own jobs drain (a "log" client on the TCP shell). */
#define CLI_COMMAND_LOG_TCPIP_THREAD "LwipWorker"

static bool cli_command_log_can_wait(void) {
    if (!ruvo_kernel_is_running() || ruvo_kernel_is_irq_or_masked())
        return false;
    const char* name = ruvo_thread_get_name(ruvo_thread_get_current_id());
    return name == NULL || strcmp(name, CLI_COMMAND_LOG_TCPIP_THREAD) != 0;
}

static bool cli_command_log_ends_line(const uint8_t* data, size_t size) {
    return size > 0 && data[size - 1] == '\n';
}

/* Sends what fits, waiting at most the timeout for room; answers the bytes sent. */
static size_t cli_command_log_send_bounded(PipeSide* pipe, const uint8_t* data, size_t size) {
    const bool can_wait = cli_command_log_can_wait();
    const uint32_t timeout = ruvo_ms_to_ticks(CLI_COMMAND_LOG_SEND_TIMEOUT_MS);
    const uint32_t start = can_wait ? ruvo_get_tick() : 0;
    size_t sent = 0;
    while (sent < size) {
        size_t room = pipe_spaces_available(pipe);
        if (room > 0) {
            size_t now = size - sent < room ? size - sent : room;
            sent += pipe_send(pipe, data + sent, now);
            continue;
        }
        if (!can_wait || ruvo_get_tick() - start >= timeout)
            break;
        ruvo_delay_tick(1);
    }
    return sent;
}

static void cli_command_log_output(const uint8_t* data, size_t size, void* context) {
    CliCommandLogOutput* output = (CliCommandLogOutput*)context;
    if (size == 0 || pipe_state(output->pipe) == PipeStateBroken)
        return;

    if (output->dropping) {
        /* Catch up only at the start of a record, and only once it fits with the notice. */
        char notice[80];
        int length = snprintf(
            notice,
            sizeof(notice),
            "%s\033[33m[log] %lu bytes dropped\033[0m\r\n",
            output->torn ? "\r\n" : "",
            output->dropped
        );
        if (!output->at_line_start || pipe_spaces_available(output->pipe) < (size_t)length + size) {
            output->dropped += size;
            output->at_line_start = cli_command_log_ends_line(data, size);
            return;
        }
        pipe_send(output->pipe, notice, (size_t)length);
        output->dropping = false;
        output->torn = false;
        output->dropped = 0;
    }

    size_t sent = cli_command_log_send_bounded(output->pipe, data, size);
    if (sent < size) {
        output->dropping = true;
        output->torn = sent > 0 || !output->at_line_start;
        output->dropped += size - sent;
    }
    output->at_line_start = cli_command_log_ends_line(data, size);
}

void cli_command_log(PipeSide* pipe, RuvoString* args, void* context) {
    (void)context;
    const RuvoLogLevel previous = ruvo_log_get_level();
    bool restore = false;

    if (!ruvo_string_empty(args)) {
        RuvoLogLevel level;
        if (!ruvo_log_level_from_string(ruvo_string_get_cstr(args), &level)) {
            for (const char* line : cli_command_log_usage) {
                printf("%s\n", line);
            }
            return;
        }
        ruvo_log_set_level(level);
        restore = true;
    }

    const char* name = "unknown";
    ruvo_log_level_to_string(ruvo_log_get_level(), &name);
    printf("Current log level: %s\r\n", name);
    /* Written before the stream starts, so they are not mixed into its first records. */
    printf("%s\n", "Use <log ?> to list available log levels\r");
    printf("%s\n", "Press CTRL+C to stop...\r");
    fflush(stdout);

    CliCommandLogOutput output = {
        .pipe = pipe,
        .dropping = false,
        .at_line_start = true,
        .torn = false,
        .dropped = 0,
    };
    RuvoLogHandler handler = {.callback = cli_command_log_output, .context = &output};
    ruvo_log_add_handler(handler);

    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        ruvo_delay_tick(ruvo_ms_to_ticks(CLI_COMMAND_LOG_POLL_MS));
    }

    /* Removal waits for a write in progress, so the output may go out of scope after it. */
    ruvo_log_remove_handler(handler);
    if (restore)
        ruvo_log_set_level(previous);
}

/* top */

void cli_command_top(PipeSide* pipe, RuvoString* args, void* context) {
    (void)context;
    int32_t interval = CLI_COMMAND_TOP_DEFAULT_INTERVAL_MS;
    int32_t value = 0;
    if (args_read_int_and_trim(args, &value))
        interval = value;

    RuvoThreadList* list = ruvo_thread_list_alloc();
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        uint32_t tick = ruvo_get_tick();
        ruvo_thread_enumerate(list);

        if (interval != 0)
            printf("\033[1;1H");

        uint32_t frequency = ruvo_kernel_get_tick_frequency();
        unsigned long uptime = frequency ? tick / frequency : 0;
        printf(
            "Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n",
            ruvo_thread_list_size(list),
            (double)(ruvo_thread_list_get_isr_time(list) * 100.0f),
            uptime / 3600,
            (uptime / 60) % 60,
            uptime % 60
        );
        printf(
            "Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n",
            memmgr_get_total_heap(),
            memmgr_get_free_heap(),
            memmgr_get_minimum_free_heap(),
            memmgr_heap_get_max_free_block()
        );
        printf(
            "%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n",
            "AppID",
            "Name",
            "State",
            "Prio",
            "Stack start",
            "Stack",
            "Stack Min",
            "Heap",
            "%CPU"
        );
        for (size_t i = 0; i < ruvo_thread_list_size(list); i++) {
            const RuvoThreadListItem* item = ruvo_thread_list_get_at(list, i);
            printf(
                "%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\033[0K\r\n",
                item->app_id,
                item->name,
                item->state,
                (int)item->priority,
                (unsigned long)item->stack_address,
                (unsigned long)item->stack_size,
                (unsigned long)item->stack_min_free,
                item->heap,
                (double)item->cpu
            );
        }
        printf("\033[0J");
        fflush(stdout);

        if (interval <= 0)
            break;
        ruvo_delay_tick(ruvo_ms_to_ticks((uint32_t)interval));
    }
    ruvo_thread_list_free(list);
}
