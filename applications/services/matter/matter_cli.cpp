/* The "matter" command: a sub-shell on the caller's pipe with "set" and "reset", showing every
 * switch change as a notification. The hub callback runs on "MatterSrv" and must not wait for
 * the shell (a "set" running there waits for "MatterSrv"): texts go into a small queue that a
 * printer thread of the sub-shell hands to the shell, the oldest dropped when it is full. */

#include "matter.h"

#include <cli/cli_args.h>
#include <cli/cli_registry.h>
#include <cli/cli_shell.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "core/thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Everything here lives for one run of the command: it is built, the shell is started and joined,
// then all is taken down. A switch change is formatted in the hub callback, passes through texts
// to the printer and ends in the shell's notification call. The commands go the other way, as
// requests that wait for the service. Teardown depends on its order: no new texts, then a stopped
// printer, and only then the release of what the printer uses.
#define TAG "MatterCli"

#define MATTER_CLI_QUEUE_SIZE   8
#define MATTER_CLI_TEXT_SIZE    96
#define MATTER_CLI_PRINTER_STACK 2048U

namespace {

// Text beyond 95 characters is cut when it is copied in, leaving room for the terminator.
typedef struct {
    char text[MATTER_CLI_TEXT_SIZE]; /* empty: the printer stops */
} MatterCliText;

typedef struct {
    Matter* matter;
    CliRegistry* commands;
    CliShell* shell;
    RuvoPubSubSubscription* subscription;
    RuvoMessageQueue* texts;
    RuvoThread* printer;
    bool stopping; /* set by the shell's thread, read by the printer: atomic accesses */
    uint32_t dropped;
} MatterCli;

/* Never waits: when the queue is full the oldest text gives way. */
void matter_cli_queue_text(MatterCli* cli, const char* text) {
    MatterCliText item;
    snprintf(item.text, sizeof(item.text), "%s", text);
    // The printer may take an item between the failed put and the get; the get then finds less or
    // nothing, and the next put succeeds. An empty text pushed out is a stop mark and not a
    // notification, so it is not counted.
    while (ruvo_message_queue_put(cli->texts, &item, 0) != RuvoStatusOk) {
        MatterCliText oldest;
        if (ruvo_message_queue_get(cli->texts, &oldest, 0) == RuvoStatusOk && oldest.text[0] != '\0') {
            cli->dropped++;
            RUVO_LOG_W(TAG, "Notification dropped (%lu so far)", (unsigned long)cli->dropped);
        }
    }
}

// The flag ends the loop, not the empty text, which only wakes the printer from its endless wait
// so that it looks at the flag again.
int32_t matter_cli_printer(void* context) {
    MatterCli* cli = static_cast<MatterCli*>(context);
    MatterCliText item;
    while (!__atomic_load_n(&cli->stopping, __ATOMIC_ACQUIRE)) {
        if (ruvo_message_queue_get(cli->texts, &item, RuvoWaitForever) != RuvoStatusOk || item.text[0] == '\0')
            continue;
        // The flag may have been set while the printer waited for this item; the text is then
        // dropped instead of being handed to a shell that has ended.
        if (!__atomic_load_n(&cli->stopping, __ATOMIC_ACQUIRE))
            cli_shell_notification_print(cli->shell, item.text);
    }
    return 0;
}

void matter_cli_print_event(const void* message, void* context) {
    const MatterEvent* event = static_cast<const MatterEvent*>(message);
    MatterCli* cli = static_cast<MatterCli*>(context);
    if (event->type != MatterEventTypeStateUpdate)
        return;
    RuvoString* text = ruvo_string_alloc_set_str("State update: ");
    matter_format_state(&event->update.new_state, text);
    matter_cli_queue_text(cli, ruvo_string_get_cstr(text));
    // The queue holds its own copy of the characters by now, so the string can go.
    ruvo_string_free(text);
}

void matter_cli_motd(void* context) {
    MatterCli* cli = static_cast<MatterCli*>(context);
    // The strings end in a carriage return and the format adds the newline, so each line ends in
    // CR LF as a raw terminal needs.
    printf("%s\n", "\r");
    printf("\033[30m\033[107m");
    printf("%s\n", "   \u2193  Matter  \r");
    printf("%s\n", "  \u2197 \u2196 CLI     \r");
    printf("\033[0m");
    printf("%s\n", "\r");
    printf("%s\n", "Virtual device state:\r");
    RuvoString* text = ruvo_string_alloc();
    for (uint8_t i = 0; i < MatterVirtualDeviceMAX; i++) {
        // Asks the service each time, so the greeting shows the current state and waits for the
        // answer.
        const MatterVirtualDeviceState state = matter_get_state(cli->matter, (MatterVirtualDevice)i);
        ruvo_string_reset(text);
        matter_format_state(&state, text);
        printf("  %s\r\n", ruvo_string_get_cstr(text));
    }
    ruvo_string_free(text);
}

void matter_cli_set_usage(void) {
    printf("%s\n", "Usage: set <device> <state>\r");
    printf("%s\n", "  device: switch1\r");
    printf("%s\n", "  state: on|off\r");
}

void matter_cli_cmd_set(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    MatterCli* cli = static_cast<MatterCli*>(context);
    RuvoString* device = ruvo_string_alloc();
    RuvoString* value = ruvo_string_alloc();
    // Reads exactly two words and stops at the first failure. "set SWITCH1 On" is accepted, as
    // case is ignored; "set switch1 on now" leaves text in args and shows the usage.
    bool ok = args_read_string_and_trim(args, device) && args_read_string_and_trim(args, value) &&
              ruvo_string_empty(args) && strcasecmp(ruvo_string_get_cstr(device), "switch1") == 0;
    bool on = false;
    if (ok) {
        on = strcasecmp(ruvo_string_get_cstr(value), "on") == 0;
        // Anything other than on or off is refused rather than taken as off.
        ok = on || strcasecmp(ruvo_string_get_cstr(value), "off") == 0;
    }
    if (ok)
        matter_set_state(cli->matter, MatterVirtualDeviceState{MatterVirtualDeviceSwitch1, (uint8_t)(on ? 1 : 0)});
    else
        matter_cli_set_usage();
    ruvo_string_free(device);
    ruvo_string_free(value);
}

void matter_cli_cmd_reset(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    MatterCli* cli = static_cast<MatterCli*>(context);
    matter_factory_reset(cli->matter);
    printf("%s\n", "Done. Please do a manual hardware reset of both chips.\r");
}

// calloc leaves stopping false before the printer first reads it. The printer starts once the
// queue and the shell it uses exist, and the subscription comes last, because an event may arrive
// at once and needs the queue.
MatterCli* matter_cli_alloc(PipeSide* pipe) {
    MatterCli* cli = static_cast<MatterCli*>(calloc(1, sizeof(MatterCli)));
    ruvo_check(cli);
    cli->matter = static_cast<Matter*>(ruvo_record_open(RECORD_MATTER));
    cli->commands = cli_registry_alloc();
    const CliCommandFlag flags = CliCommandFlagParallelSafe | CliCommandFlagUseShellThread;
    cli_registry_add_command(cli->commands, "set", flags, matter_cli_cmd_set, cli);
    cli_registry_add_command(cli->commands, "reset", flags, matter_cli_cmd_reset, cli);
    cli->shell = cli_shell_alloc(matter_cli_motd, cli, pipe, cli->commands, nullptr);
    cli_shell_set_prompt(cli->shell, "matter");
    cli->texts = ruvo_message_queue_alloc(MATTER_CLI_QUEUE_SIZE, sizeof(MatterCliText));
    cli->printer = ruvo_thread_alloc_ex("MatterCliPrint", MATTER_CLI_PRINTER_STACK, matter_cli_printer, cli);
    ruvo_thread_start(cli->printer);
    cli->subscription = ruvo_pubsub_subscribe(matter_get_pubsub(cli->matter), matter_cli_print_event, cli);
    return cli;
}

// Expects a shell that was already joined. Unsubscribing comes first, so the hub callback adds no
// further text behind the stop mark.
void matter_cli_free(MatterCli* cli) {
    ruvo_pubsub_unsubscribe(matter_get_pubsub(cli->matter), cli->subscription);
    /* The shell has stopped: a text the printer still hands to it would never be taken. */
    __atomic_store_n(&cli->stopping, true, __ATOMIC_RELEASE);
    // Wakes a printer that waits on an empty queue. With eight texts waiting, the oldest gives way
    // to it.
    matter_cli_queue_text(cli, "");
    // The printer may be held inside the shell's notification call, which nobody serves any more.
    // Discarding what is pending lets it return and see the flag; this repeats every 10 ms because
    // it may hand over one more text after a discard.
    while (ruvo_thread_get_state(cli->printer) != RuvoThreadStateStopped) {
        cli_shell_discard_notifications(cli->shell);
        ruvo_delay_ms(10);
    }
    ruvo_thread_join(cli->printer);
    ruvo_thread_free(cli->printer);
    ruvo_message_queue_free(cli->texts);
    // Freed after the printer, which prints through the shell, and before the registry the shell
    // was built with.
    cli_shell_free(cli->shell);
    cli_registry_free(cli->commands);
    ruvo_record_close(RECORD_MATTER);
    free(cli);
}

} // namespace

extern "C" {

// Appends to out, which is how the "State update: " prefix survives; a caller that reuses a string
// has to reset it first. Any value other than 0 counts as on, shown in green, and off is red; the
// closing sequence restores the terminal's colour.
void matter_format_state(const MatterVirtualDeviceState* state, RuvoString* out) {
    ruvo_string_cat_printf(
        out, "%s: %s", state->device == MatterVirtualDeviceSwitch1 ? "Switch 1" : "Unknown",
        state->value ? "\033[32mon\033[0m" : "\033[31moff\033[0m"
    );
}

void matter_cli_command(PipeSide* pipe, RuvoString* args, void* context) {
    (void)args;
    (void)context;
    MatterCli* cli = matter_cli_alloc(pipe);
    cli_shell_start(cli->shell);
    // Holds the caller until the sub-shell ends, so the pipe is in use by it for that whole time
    // and the teardown finds it stopped.
    cli_shell_join(cli->shell);
    matter_cli_free(cli);
}

} // extern "C"
