/*
 * Formats the reply to an illegal option and polls a command's pipe for a reason to stop early.
 */
#include "cli_command.h"

#include <stdio.h>

#include <ruvo/core/check.h>
#include <ruvo/core/thread.h>

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    ruvo_check(cmd);
    ruvo_check(usage);
    ruvo_check(arg);
    printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* pipe) {
    ruvo_check(pipe);
    if (pipe_state(pipe) == PipeStateBroken)
        return true;
    if (pipe_bytes_available(pipe) == 0)
        return false;
    char key = 0;
    // Cannot block long, as a byte is waiting; a failed read counts as a stop.
    if (ruvo_thread_stdin_read(&key, 1, RuvoWaitForever) != 1)
        return true;
    return key == CLI_KEY_ETX;
}
