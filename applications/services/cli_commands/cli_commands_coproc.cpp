/* The commands that reach the co-processor's own shell through the shell bridge: device_info
 * (one exchange) and sl_cli (the user's pipe handed over). */

#include "cli_commands.h"

#include <stdio.h>
#include <string.h>

#include <cli_intercom.h>
#include <property/property.h>
#include <ruvo_hal_device_info.h>

#include "core/kernel.h"
#include "core/record.h"
#include "core/thread.h"

#define CLI_COPROC_PROMPT          "\r\n917>: "
#define CLI_COPROC_PIPE_SIZE       128
#define CLI_COPROC_FIRST_PROMPT_MS 3000
#define CLI_COPROC_IDLE_MS         5000

/* The local side of an exchange: the co-processor's output read with bounded waits. */
typedef struct {
    PipeSide* pipe;
    uint32_t timeout_ms;
} CliCoprocReader;

static bool cli_coproc_read_byte(CliCoprocReader* reader, char* byte) {
    return pipe_receive_timeout(reader->pipe, byte, 1, ruvo_ms_to_ticks(reader->timeout_ms)) == 1;
}

/* Reads up to and including `terminator`; what comes before it goes to standard output when
 * `copy` is set. Only the terminator's first byte is tried again after a mismatch. */
static bool cli_coproc_read_until(CliCoprocReader* reader, const char* terminator, bool copy) {
    const size_t length = strlen(terminator);
    size_t matched = 0;
    while (matched < length) {
        char byte;
        if (!cli_coproc_read_byte(reader, &byte))
            return false;
        if (byte == terminator[matched]) {
            matched++;
            continue;
        }
        size_t given_up = matched;
        matched = byte == terminator[0] ? 1 : 0;
        if (copy) {
            if (given_up)
                ruvo_thread_stdout_write(terminator, given_up);
            if (matched == 0)
                ruvo_thread_stdout_write(&byte, 1);
        }
        reader->timeout_ms = CLI_COPROC_IDLE_MS;
    }
    reader->timeout_ms = CLI_COPROC_IDLE_MS;
    return true;
}

bool cli_commands_coproc_exchange(const char* command) {
    PipeSideBundle bundle = pipe_alloc(CLI_COPROC_PIPE_SIZE, 1);
    PipeSide* local = bundle.alices_side;
    PipeSide* remote = bundle.bobs_side;
    CliIntercom* bridge = (CliIntercom*)ruvo_record_open(RECORD_CLI_INTERCOM);

    const bool spawned = cli_intercom_spawn(bridge, remote) == CliIntercomSpawnStatusOk;
    bool ok = spawned;
    if (ok) {
        CliCoprocReader reader = {local, CLI_COPROC_FIRST_PROMPT_MS};
        ok = cli_coproc_read_until(&reader, CLI_COPROC_PROMPT, false);
        const size_t length = strlen(command);
        ok = ok && pipe_send(local, command, length) == length && pipe_send(local, "\r", 1) == 1;
        ok = ok && cli_coproc_read_until(&reader, command, false);
        ok = ok && cli_coproc_read_until(&reader, "\r\n", false);
        ok = ok && cli_coproc_read_until(&reader, CLI_COPROC_PROMPT, true);
    }
    /* Freeing the local side ends the connection (a Disconnect goes out); join waits for it.
     * A spawn that failed attached nothing of ours: joining then would wait for another
     * party's connection. */
    pipe_free(local);
    if (spawned)
        cli_intercom_join(bridge);
    ruvo_record_close(RECORD_CLI_INTERCOM);
    pipe_free(remote);
    return ok;
}

static void cli_command_device_info_pair(const char* key, const char* value, bool last, void* ctx) {
    (void)last;
    (void)ctx;
    printf("%-30s: %s\r\n", key, value);
}

void cli_command_device_info(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    ruvo_hal_info_get(cli_command_device_info_pair, '_', NULL);
    fflush(stdout);
    bool ok = cli_commands_coproc_exchange("device_info");
    printf("%-30s: %s\r\n", "sl_intercom_status", ok ? "ok" : "error");
}

void cli_command_sl_cli(PipeSide* pipe, RuvoString* args, void* context) {
    (void)args;
    (void)context;
    fflush(stdout);
    CliIntercom* bridge = (CliIntercom*)ruvo_record_open(RECORD_CLI_INTERCOM);
    CliIntercomSpawnStatus status = cli_intercom_spawn(bridge, pipe);
    if (status == CliIntercomSpawnStatusChannelTaken) {
        printf("Co-processor shell is busy");
    } else {
        if (status == CliIntercomSpawnStatusTimeout)
            printf("Co-processor shell not answering");
        /* Until the co-processor disconnects (or, after a failed Spawn, at once once the
         * connection is ended below). */
        if (status == CliIntercomSpawnStatusOk)
            cli_intercom_join(bridge);
    }
    ruvo_record_close(RECORD_CLI_INTERCOM);
}
