/*
 * Lets the first word after "loader" pick open, kill or the usage text. An open takes the name off
 * the front of the remaining text and asks the desktop to switch, with the rest as arguments; a
 * kill goes straight to the loader and turns its status into a message. The printed text is the
 * only answer, as no helper returns a result.
 */
#include "loader_cli.h"

#include "loader.h"

#include <stdio.h>

#include <cli/cli_args.h>
#include <desktop.h>

#include "core/check.h"
#include "core/record.h"

static void loader_cli_usage(void) {
    static const char* const lines[] = {
        "Usage:\r",
        "loader <cmd> <args>\r",
        "Cmd list:\r",
        "\topen <Application Name:string>\t - Open application by name\r",
        "\tkill\t - Kill the current application\r",
    };
    // The lines end in \r and this adds \n, so each goes out as \r\n.
    for (const char* line : lines)
        printf("%s\n", line);
}

static void loader_cli_open(RuvoString* args, Desktop* desktop) {
    RuvoString* name = ruvo_string_alloc();
    if (!args_read_probably_quoted_string_and_trim(args, name)) {
        printf("%s\n", "No application provided\r");
    } else {
        ruvo_string_trim(args, " \t\r\n");
        // By now args holds only what followed the name: "Lottie Player" a  b gives the desktop "a
        // b", inner spaces kept. Nothing left is passed as null.
        const char* app_args = ruvo_string_empty(args) ? NULL : ruvo_string_get_cstr(args);
        if (!desktop_replace_current_app(desktop, ruvo_string_get_cstr(name), app_args))
            printf("Failed to launch %s", ruvo_string_get_cstr(name));
    }
    ruvo_string_free(name);
}

static void loader_cli_kill(Loader* loader) {
    switch (loader_stop(loader)) {
    case LoaderStatusOk:
        printf("%s\n", "App stopped successfully\r");
        break;
    case LoaderStatusErrorAppNotRunning:
        printf("%s\n", "No app running\r");
        break;
    // The application declined the exit signal, or took no signals during the whole retry time.
    case LoaderStatusErrorInternal:
        printf("%s\n", "Failed to stop: update app to support signals\r");
        break;
    default:
        printf("Failed to stop: unexpected loader status");
        break;
    }
}

void loader_cli_command(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)context;
    Loader* loader = (Loader*)ruvo_record_open(RECORD_LOADER);
    Desktop* desktop = (Desktop*)ruvo_record_open(RECORD_DESKTOP);
    RuvoString* command = ruvo_string_alloc();
    // Takes the first word off args, so that loader_cli_open sees only what follows it.
    if (!args_read_string_and_trim(args, command)) {
        loader_cli_usage();
    } else if (ruvo_string_equal_str(command, "open")) {
        loader_cli_open(args, desktop);
    } else if (ruvo_string_equal_str(command, "kill")) {
        loader_cli_kill(loader);
    } else {
        loader_cli_usage();
    }
    ruvo_string_free(command);
    ruvo_record_close(RECORD_DESKTOP);
    ruvo_record_close(RECORD_LOADER);
}

void loader_cli_register(CliRegistry* registry) {
    ruvo_check(registry);
    cli_registry_add_command_ex(
        registry,
        LOADER_CLI_COMMAND_NAME,
        CliCommandFlagDefault,
        loader_cli_command,
        NULL,
        LOADER_CLI_COMMAND_STACK_SIZE
    );
}
