/*
 * Lets a shell user watch input events or publish one by hand. The command handler opens the event
 * hub, reads the first word and hands over to dump or send; anything else prints the usage text.
 * Dump moves events from the publishing thread to the shell's thread through a small queue, so
 * printing never holds up the publisher. Send turns two names into an event and publishes it on
 * the same hub, where a running dump would show it too.
 */
#include "input_cli.h"

#include "input.h"

#include <stdio.h>

#include <cli/cli_args.h>
#include <cli/cli_command.h>
#include <ruvo/core/check.h>
#include <ruvo/core/message_queue.h>
#include <ruvo/core/record.h>

#define INPUT_CLI_DUMP_QUEUE_SIZE 8
// Longest wait for an event before the loop looks at the pipe again, so Ctrl-C takes effect within
// about this time.
#define INPUT_CLI_DUMP_POLL_MS    100

static void input_cli_usage(void) {
    static const char* const lines[] = {
        "Usage: input <command>\r",
        "Commands:\r",
        "\tdump - Dumps incoming input events\r",
        "\tsend <key> <type> - Inject input\r",
    };
    for (const char* line : lines)
        printf("%s\n", line);
}

/* Runs on the publishing thread: only queues, never waits. */
static void input_cli_dump_callback(const void* message, void* context) {
    // With the eight places taken and a timeout of 0, the put fails at once and the event is
    // missing from the dump.
    ruvo_message_queue_put((RuvoMessageQueue*)context, message, 0);
}

static void input_cli_dump(PipeSide* pipe, RuvoPubSub* hub) {
    RuvoMessageQueue* queue =
        ruvo_message_queue_alloc(INPUT_CLI_DUMP_QUEUE_SIZE, sizeof(InputEvent));
    RuvoPubSubSubscription* subscription =
        ruvo_pubsub_subscribe(hub, input_cli_dump_callback, queue);
    printf("%s\n", "Press CTRL+C to stop\r");
    fflush(stdout);
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        InputEvent event;
        if (ruvo_message_queue_get(queue, &event, INPUT_CLI_DUMP_POLL_MS) == RuvoStatusOk) {
            printf(
                "key: %s type: %s\r\n",
                input_get_key_name(event.key),
                input_get_type_name(event.type)
            );
            fflush(stdout);
        }
    }
    // Unsubscribe before freeing, or a later publish would put an event into a freed queue.
    ruvo_pubsub_unsubscribe(hub, subscription);
    ruvo_message_queue_free(queue);
}

// Compares with the service's own names, case and all, so "InputKeyok" or a number finds nothing.
// The loop ends before InputKeyMAX, for which the name lookup would stop the system.
static bool input_cli_key_from_name(const RuvoString* name, InputKey* key) {
    for (uint8_t k = 0; k < InputKeyMAX; k++) {
        if (ruvo_string_equal_str(name, input_get_key_name((InputKey)k))) {
            *key = (InputKey)k;
            return true;
        }
    }
    return false;
}

static bool input_cli_type_from_name(const RuvoString* name, InputType* type) {
    for (uint8_t t = 0; t < InputTypeMAX; t++) {
        if (ruvo_string_equal_str(name, input_get_type_name((InputType)t))) {
            *type = (InputType)t;
            return true;
        }
    }
    return false;
}

/* Goes straight to the hub: no timing, and the service's state stays as it is. */
static void input_cli_send(RuvoString* args, RuvoPubSub* hub) {
    RuvoString* key_name = ruvo_string_alloc();
    RuvoString* type_name = ruvo_string_alloc();
    InputEvent event = {};
    // The key word is read before the type word, and the first failure ends the chain. The event
    // may then be half filled, but it is published only when all four steps succeed.
    bool valid = args_read_string_and_trim(args, key_name) &&
                 args_read_string_and_trim(args, type_name) &&
                 input_cli_key_from_name(key_name, &event.key) &&
                 input_cli_type_from_name(type_name, &event.type);
    if (valid) {
        event.sequence_source = 0;
        event.sequence_number = 0;
        ruvo_pubsub_publish(hub, &event);
    } else {
        input_cli_usage();
    }
    ruvo_string_free(type_name);
    ruvo_string_free(key_name);
}

void input_cli_command(PipeSide* pipe, RuvoString* args, void* context) {
    (void)context;
    RuvoPubSub* hub = (RuvoPubSub*)ruvo_record_open(RECORD_INPUT_EVENTS);
    RuvoString* command = ruvo_string_alloc();
    if (!args_read_string_and_trim(args, command)) {
        input_cli_usage();
    } else if (ruvo_string_equal_str(command, "dump")) {
        input_cli_dump(pipe, hub);
    } else if (ruvo_string_equal_str(command, "send")) {
        input_cli_send(args, hub);
    } else {
        input_cli_usage();
    }
    ruvo_string_free(command);
    ruvo_record_close(RECORD_INPUT_EVENTS);
}
