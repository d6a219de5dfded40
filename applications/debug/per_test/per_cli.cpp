/*
 * Sends commands to the shell and turns its output into statistics, using two threads. The pipe
 * thread creates and frees the pipe and the event loop; arriving bytes go into the stream buffer
 * and a flag wakes the worker, which builds lines, updates the statistics and the watch, and calls
 * the owner's callback. A stop takes the same route backwards: the caller flags the worker, the
 * worker stops the event loop, and the pipe thread then closes the connection. The parser, the
 * line assembler and the watch need no connection and work only on what they are given.
 */
#include "per_cli.h"

#include <cli_intercom.h>
#include <containers/pipe.h>

#include <ruvo_hal_cortex.h>

#include <check.h>
#include <kernel.h>
#include <log.h>
#include <record.h>
#include <stream_buffer.h>
#include <thread.h>

#include <stdlib.h>
#include <string.h>

#define PER_CLI_BUFFER_SIZE   1024
#define PER_CLI_PIPE_READ     512
#define PER_CLI_STACK         2048
#define PER_CLI_SPAWN_WAIT_MS 5000

// Separate bits, so that one wait can report both at once.
enum {
    PerCliWorkerFlagStop = 1,
    PerCliWorkerFlagRxData = 2,
};

// Set once by the pipe thread and polled by per_cli_alloc, which waits for it to leave Pending.
typedef enum : uint8_t {
    PerCliSpawnPending = 0,
    PerCliSpawnOk = 1,
    PerCliSpawnFailed = 2,
} PerCliSpawnState;

struct PerCli {
    RuvoStreamBuffer* rx_buffer;
    uint8_t rx_data[PER_CLI_BUFFER_SIZE];
    RuvoThread* thread;            /* worker */
    RuvoThread* thread_event_loop; /* pipe thread */
    PerCliLine rx_msg;
    const PerCliConfig* config;
    PerCliStats* stats;
    CliIntercom* cli_intercom;
    // Created and freed on the pipe thread but read by per_cli_data_tx on the caller's thread;
    // null before and after the connection.
    PipeSide* own_pipe;
    PipeSide* shell_pipe;
    // Null unless the pipe thread has a loop that may be running, which tells the worker whether
    // there is one to stop.
    std::atomic<RuvoEventLoop*> event_loop;
    std::atomic<uint8_t> spawn_state;
    // Set by the worker as it leaves. It keeps the pipe thread from entering its loop or waiting
    // for buffer room that nobody will free.
    std::atomic<bool> stopping;
    PerCliWatch watch;
};

// Must follow the order of PerCliStat, because the parser uses the position of a name as the index
// into the statistics.
const char* const per_cli_stat_names[PerCliStatNum] = {
    "start_app:",
    "tx_dones:",
    "crc_fail_cnt:",
    "crc_pass_cnt:",
    "rssi:",
};

void per_cli_stats_clear(PerCliStats* stats) {
    for (uint32_t i = 0; i < PerCliStatNum; i++) {
        stats[i].cmd = per_cli_stat_names[i];
        stats[i].value = 0;
    }
}

/* A whole decimal signed 32-bit word, else 0. */
static int32_t per_cli_number(const char* word, size_t length) {
    size_t i = 0;
    bool negative = false;
    if (i < length && (word[i] == '-' || word[i] == '+')) {
        negative = word[i] == '-';
        i++;
    }
    if (i == length)
        return 0;
    int64_t value = 0;
    for (; i < length; i++) {
        // One wrong character voids the whole word: "12a" gives 0, not 12.
        if (word[i] < '0' || word[i] > '9')
            return 0;
        value = value * 10 + (word[i] - '0');
        // One more than INT32_MAX may pass here because -2147483648 needs it; the check after the
        // sign is applied rejects it for positive numbers. Leaving early also keeps a long run of
        // digits from overflowing the 64-bit value.
        if (value > (int64_t)INT32_MAX + 1)
            return 0;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN)
        return 0;
    return (int32_t)value;
}

bool per_cli_parse_msg(PerCliStats* stats, const char* line, const char* separator) {
    ruvo_check(stats && line && separator && separator[0]);
    // For "> tx_dones: 12" the text after the first space is "tx_dones: 12", so 12 is added. A
    // line without a separator is taken as a name from its start. strstr treats the separator as a
    // string and strcspn as a set of characters; for the single space the worker passes, both mean
    // the same.
    const char* text = strstr(line, separator);
    text = text ? text + strlen(separator) : line;
    const size_t name_length = strcspn(text, separator);
    for (uint32_t i = 0; i < PerCliStatNum; i++) {
        const char* name = per_cli_stat_names[i];
        // The lengths must be equal, so "rssi:5" does not match "rssi:".
        if (strlen(name) != name_length || strncmp(text, name, name_length) != 0)
            continue;
        const char* value = text + name_length;
        value += strspn(value, separator);
        const int32_t number = per_cli_number(value, strcspn(value, separator));
        // The sum is done unsigned, so that a total past the 32-bit range wraps instead of being
        // undefined behaviour.
        if (i == PerCliStatRssi)
            stats[i].value = number;
        else
            stats[i].value = (int32_t)((uint32_t)stats[i].value + (uint32_t)number);
        return true;
    }
    return false;
}

void per_cli_line_reset(PerCliLine* line) {
    line->length = 0;
    line->text[0] = '\0';
}

// The unfinished line stays in `line` between calls: "tx_do" in one read and "nes: 3" with its LF
// in the next make a single callback.
void per_cli_line_feed(
    PerCliLine* line, const uint8_t* data, size_t size, PerCliLineCallback callback, void* context
) {
    for (size_t i = 0; i < size; i++) {
        const char c = (char)data[i];
        if (c == '\r')
            continue;
        if (c == '\n' || c == '\x1b') {
            // The array has one byte beyond the limit, so the terminator fits even after a full
            // line. Empty lines are handed over too, and the text is valid only during the
            // callback, because the reset follows at once.
            line->text[line->length] = '\0';
            callback(line->text, context);
            per_cli_line_reset(line);
        } else if (line->length < PER_CLI_LINE_MAX) {
            line->text[line->length++] = c;
        }
        /* Past the limit the line is cut: its rest is dropped up to its end. */
    }
}

void per_cli_watch_restart(PerCliWatch* watch, uint32_t now) {
    watch->reported = false;
    watch->tick = now;
}

// With a first report at tick 200, an echoed line at 100 moves the tick to 100, but one at 300
// leaves it at 200.
void per_cli_watch_note_line(PerCliWatch* watch, bool statistics, uint32_t now) {
    if (statistics)
        watch->reported = true;
    else if (watch->reported)
        return;
    watch->tick = now;
}

bool per_cli_watch_stalled(const PerCliWatch* watch, uint32_t now, uint32_t timeout_ticks) {
    // The unsigned difference stays right when the tick counter wraps: now 5 and tick 4294967290
    // give 11.
    return now - watch->tick.load() >= timeout_ticks;
}

/* ---- worker ---- */

static void per_cli_on_line(const char* line, void* context) {
    PerCli* cli = (PerCli*)context;
    // Lines that match no name still reach the callback below, so the owner is called for echoes
    // and prompts as well.
    per_cli_watch_note_line(&cli->watch, per_cli_parse_msg(cli->stats, line, " "), ruvo_get_tick());
    if (cli->config->update)
        cli->config->update(cli->stats, cli->config->context);
}

static int32_t per_cli_worker(void* context) {
    PerCli* cli = (PerCli*)context;
    RUVO_LOG_I(cli->config->tag, "Start");
    for (;;) {
        const uint32_t flags = ruvo_thread_flags_wait(
            PerCliWorkerFlagStop | PerCliWorkerFlagRxData, RuvoFlagWaitAny, RuvoWaitForever
        );
        // An error value can have the flag bits set too, so it is dropped before they are tested.
        if (flags & RuvoFlagError)
            continue;
        if (flags & PerCliWorkerFlagRxData) {
            /* Everything that waits, so the last lines of a burst are not left behind. */
            size_t n;
            while ((n = ruvo_stream_buffer_receive(cli->rx_buffer, cli->rx_data, sizeof(cli->rx_data), 0)) > 0)
                per_cli_line_feed(&cli->rx_msg, cli->rx_data, n, per_cli_on_line, cli);
        }
        // Tested after the data, so bytes already in the buffer are parsed before the worker
        // leaves.
        if (flags & PerCliWorkerFlagStop)
            break;
    }
    // Set before the pointer is read, while the pipe thread publishes the pointer before it reads
    // `stopping`. Whatever the timing, the worker finds the loop or the pipe thread sees the flag.
    cli->stopping = true;
    RuvoEventLoop* loop = cli->event_loop.load();
    if (loop)
        ruvo_event_loop_stop(loop);
    RUVO_LOG_I(cli->config->tag, "Stop");
    return 0;
}

/* ---- pipe thread ---- */

static void per_cli_data_arrived(PipeSide* pipe, void* context) {
    PerCli* cli = (PerCli*)context;
    uint8_t data[PER_CLI_PIPE_READ];
    const size_t n = pipe_receive_timeout(pipe, data, sizeof(data), 0);
    size_t sent = 0;
    /* Waits for room, but not past a stop: the worker then no longer reads. */
    while (sent < n && !cli->stopping) {
        // The buffer may take only a part, so the rest is offered again; the 100 ms limit lets a
        // stop be noticed in between.
        sent += ruvo_stream_buffer_send(cli->rx_buffer, data + sent, n - sent, ruvo_ms_to_ticks(100));
        // Flagged even when nothing fitted, so that the worker empties a full buffer.
        ruvo_thread_flags_set(ruvo_thread_get_id(cli->thread), PerCliWorkerFlagRxData);
    }
}

static int32_t per_cli_pipe_thread(void* context) {
    PerCli* cli = (PerCli*)context;
    RuvoEventLoop* loop = ruvo_event_loop_alloc();
    PipeSideBundle bundle = pipe_alloc(PER_CLI_BUFFER_SIZE, 1);
    cli->own_pipe = bundle.alices_side;
    cli->shell_pipe = bundle.bobs_side;
    cli->cli_intercom = (CliIntercom*)ruvo_record_open(RECORD_CLI_INTERCOM);
    /* A refusal (another connection, a silent co-processor) fails the start, not the system. */
    const CliIntercomSpawnStatus status = cli_intercom_spawn(cli->cli_intercom, cli->shell_pipe);
    if (status == CliIntercomSpawnStatusOk) {
        // The callback is in place before the Ok state lets per_cli_alloc return.
        pipe_attach_to_event_loop(cli->own_pipe, loop);
        pipe_set_callback_context(cli->own_pipe, cli);
        pipe_set_data_arrived_callback(cli->own_pipe, per_cli_data_arrived, (RuvoEventLoopEvent)0);
        cli->event_loop = loop;
        cli->spawn_state = PerCliSpawnOk;
        RUVO_LOG_D(cli->config->tag, "Start event loop");
        // Covers a spawn that succeeds only after per_cli_alloc has given up waiting.
        if (!cli->stopping)
            ruvo_event_loop_run(loop);
        RUVO_LOG_D(cli->config->tag, "Stopping event loop");
        cli->event_loop = nullptr;
        pipe_set_data_arrived_callback(cli->own_pipe, NULL, (RuvoEventLoopEvent)0);
        pipe_detach_from_event_loop(cli->own_pipe);
    } else {
        RUVO_LOG_E(cli->config->tag, "Shell bridge refused: %d", (int)status);
        cli->spawn_state = PerCliSpawnFailed;
    }
    /* Freeing our side ends the connection; the bridge lets go of the other after that. */
    PipeSide* own = cli->own_pipe;
    // Cleared before the free, so that a later per_cli_data_tx returns false instead of using the
    // freed side.
    cli->own_pipe = NULL;
    pipe_free(own);
    if (status == CliIntercomSpawnStatusOk)
        cli_intercom_join(cli->cli_intercom);
    pipe_free(cli->shell_pipe);
    cli->shell_pipe = NULL;
    ruvo_event_loop_free(loop);
    ruvo_record_close(RECORD_CLI_INTERCOM);
    RUVO_LOG_D(cli->config->tag, "Stop event loop");
    return 0;
}

/* ---- client ---- */

static void per_cli_end_threads(PerCli* cli) {
    // Only the worker is told to stop; it ends the pipe thread's loop on its way out. After a
    // refused spawn the pipe thread finishes by itself.
    ruvo_thread_flags_set(ruvo_thread_get_id(cli->thread), PerCliWorkerFlagStop);
    ruvo_thread_join(cli->thread);
    ruvo_thread_free(cli->thread);
    ruvo_thread_join(cli->thread_event_loop);
    ruvo_thread_free(cli->thread_event_loop);
}

PerCli* per_cli_alloc(const PerCliConfig* config, PerCliStats* stats) {
    ruvo_check(config && stats);
    PerCli* cli = new PerCli();
    cli->config = config;
    cli->stats = stats;
    per_cli_stats_clear(stats);
    cli->rx_buffer = ruvo_stream_buffer_alloc(PER_CLI_BUFFER_SIZE, 1);
    per_cli_line_reset(&cli->rx_msg);
    per_cli_watch_restart(&cli->watch, ruvo_get_tick());
    cli->thread = ruvo_thread_alloc_ex(config->worker_name, PER_CLI_STACK, per_cli_worker, cli);
    cli->thread_event_loop =
        ruvo_thread_alloc_ex(config->pipe_name, PER_CLI_STACK, per_cli_pipe_thread, cli);
    // Both thread objects exist before either starts, because the pipe thread flags the worker
    // through `thread`.
    ruvo_thread_start(cli->thread);
    ruvo_thread_start(cli->thread_event_loop);
    const RuvoHalCortexTimer deadline = ruvo_hal_cortex_timer_get(PER_CLI_SPAWN_WAIT_MS * 1000U);
    while (cli->spawn_state == PerCliSpawnPending && !ruvo_hal_cortex_timer_is_expired(deadline))
        ruvo_delay_ms(1);
    // A timeout is handled like a refusal. The threads are joined before the buffer and the struct
    // they use are freed.
    if (cli->spawn_state != PerCliSpawnOk) {
        per_cli_end_threads(cli);
        ruvo_stream_buffer_free(cli->rx_buffer);
        delete cli;
        return NULL;
    }
    return cli;
}

void per_cli_free(PerCli* cli) {
    ruvo_check(cli);
    per_cli_end_threads(cli);
    ruvo_stream_buffer_free(cli->rx_buffer);
    delete cli;
}

bool per_cli_data_tx(PerCli* cli, const void* data, size_t size) {
    ruvo_check(cli && data);
    PipeSide* own = cli->own_pipe;
    /* A shell that stopped reading must not hold the caller: no room is a failure too. */
    if (!own || pipe_state(own) != PipeStateOpen || pipe_spaces_available(own) < size)
        return false;
    return pipe_send(own, data, size) == size;
}

bool per_cli_wait_stat(PerCli* cli, PerCliStat stat, uint32_t timeout_ms) {
    ruvo_check(cli && stat < PerCliStatNum);
    // The product is 32 bits wide, so timeout_ms may be at most 4294967.
    const RuvoHalCortexTimer deadline = ruvo_hal_cortex_timer_get(timeout_ms * 1000U);
    // A value left from earlier ends the wait at once, so the statistic must be cleared before the
    // command that should set it.
    while (cli->stats[stat].value == 0) {
        if (ruvo_hal_cortex_timer_is_expired(deadline))
            return false;
        ruvo_thread_yield();
    }
    return true;
}

void per_cli_watch_reports(PerCli* cli) {
    ruvo_check(cli);
    per_cli_watch_restart(&cli->watch, ruvo_get_tick());
}

bool per_cli_reports_stalled(PerCli* cli, uint32_t timeout_ms) {
    ruvo_check(cli);
    return per_cli_watch_stalled(&cli->watch, ruvo_get_tick(), ruvo_ms_to_ticks(timeout_ms));
}
