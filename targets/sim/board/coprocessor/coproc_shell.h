#pragma once

/* The co-processor's own small shell on intercom channel 4: a Spawn from the device opens a
 * session with the prompt "\r\n917>: ", typed bytes are echoed and a carriage return runs the
 * line; "exit" ends the session with a Disconnect. Output leaves in Data messages of at most 63
 * bytes. Commands are rows of a table so other personas can add theirs. Faults for tests: mute
 * (answers nothing), no-prompt (answers, never prompts again), flood ("device_info" never ends). */

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "control.h"

enum CoprocShellFault : uint8_t {
    CoprocShellFaultNone = 0,
    CoprocShellFaultMute = 1,
    CoprocShellFaultNoPrompt = 2,
    CoprocShellFaultFlood = 3,
};

/* Writes the command's output lines (each without its "\r\n") into `out`. */
typedef void (*CoprocShellCommandFn)(const std::string& args, std::vector<std::string>& out);

struct CoprocShellCommand {
    const char* name;
    const char* help;
    CoprocShellCommandFn run;
};

/* Installs the channel-4 handler (once). */
void coproc_shell_start(void);
/* Adds a row (a later row of the same name replaces it). */
void coproc_shell_add_command(const CoprocShellCommand& command);

/* A persona that takes over lines (a test application inside the shell). `line` sees every
 * line the shell runs and answers true when it handled it (its output in `out`); `session`
 * hears each session's start and end. Both run with the shell's lock held: never call back. */
struct CoprocShellHook {
    bool (*line)(const std::string& line, std::vector<std::string>& out);
    void (*session)(bool open);
};
void coproc_shell_set_hook(const CoprocShellHook& hook);
/* Output outside a command (a persona's periodic report); dropped while no session is open. */
void coproc_shell_print(const std::string& text);

struct CoprocShellStatus {
    bool open;
    uint32_t sessions;
    uint32_t bytes_in, bytes_out; /* shell bytes each way */
    std::string last_line;
    CoprocShellFault fault;
};
CoprocShellStatus coproc_shell_status(void);
void coproc_shell_set_fault(CoprocShellFault fault);

/* "coproc shell [fault none|mute|no-prompt|flood]". */
ControlReply coproc_shell_control(const std::vector<std::string>& args);
