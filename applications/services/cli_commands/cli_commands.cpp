/*
 * Builds the system-wide command registry at system start, keeps its debug commands in step with
 * the stored debug flag, and holds the shell banner and the `sysctl` command. The registry is
 * filled from the board table and the command table, published as a record, and only then given
 * the debug commands, because that step finds the registry through the record. The debug flag in
 * NVM is the shared state: `sysctl debug` changes it and has the debug rows added or removed to
 * match, and it also decides whether `storage_bkp_unlock` is accepted.
 */
#include "cli_commands.h"

#include <applications.h>

#include <stdio.h>
#include <string.h>

#include <cli/cli_args.h>
#include <cli/cli_command.h>
#include <ruvo_hal_nvm.h>
#include <storage.h>
#include <version.h>

#include "core/check.h"
#include "core/record.h"

/* Board commands in registration order. */
static const struct {
    const char* name;
    CliCommandExecuteCallback callback;
} cli_board_commands[] = {
    {"device_info", cli_command_device_info},
    {"sysctl", cli_command_sysctl},
    {"display", cli_command_display},
    {"status_lights", cli_command_status_lights},
    {"light_sensor", cli_command_light_sensor},
    {"audio", cli_command_audio},
    {"sl_cli", cli_command_sl_cli},
    {"date", cli_command_date},
};

// Kept apart from the board commands because these rows are both added and deleted at run time, by
// name.
static const struct {
    const char* name;
    CliCommandExecuteCallback callback;
} cli_debug_commands[] = {
    {"gpio", cli_command_gpio},
    {"factory_reset", cli_command_factory_reset},
    {"otp", cli_command_otp},
};

void cli_commands_init(CliRegistry* registry) {
    ruvo_check(registry);
    // Each row is registered with a NULL context, so these handlers must not use their `context`
    // argument.
    for (const auto& row : cli_board_commands) {
        cli_registry_add_command_ex(
            registry,
            row.name,
            CliCommandFlagParallelSafe,
            row.callback,
            NULL,
            CLI_COMMANDS_BOARD_STACK_SIZE
        );
    }
    velmora_cli_commands_register(registry);
}

// RECORD_CLI must already exist. This runs at system start and after every `sysctl debug`, even
// one with a bad value, so the registry meets repeated adds and deletes of names that were not
// there.
void cli_command_update_debug_mode(void) {
    CliRegistry* registry = (CliRegistry*)ruvo_record_open(RECORD_CLI);
    // Read once, so all the rows follow the same value even if the flag changes meanwhile.
    const bool debug = ruvo_hal_nvm_is_flag_set(RuvoHalNvmFlagDebug);
    for (const auto& row : cli_debug_commands) {
        if (debug) {
            cli_registry_add_command_ex(
                registry,
                row.name,
                CliCommandFlagParallelSafe,
                row.callback,
                NULL,
                CLI_COMMANDS_BOARD_STACK_SIZE
            );
        } else {
            cli_registry_delete_command(registry, row.name);
        }
    }
    ruvo_record_close(RECORD_CLI);
}

extern "C" void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    ruvo_record_create(RECORD_CLI, registry);
    cli_command_update_debug_mode();
}

/* Banner */

#define MOTD_ORANGE "\033[38;2;255;130;0m"
#define MOTD_RED    "\033[91m"
#define MOTD_GREEN  "\033[92m"
#define MOTD_WHITE  "\033[97m"
#define MOTD_YELLOW "\033[93m"

void cli_main_motd(void* context) {
    (void)context;
    // The adjacent literals form one format string, so a percent sign added to the art must be
    // doubled. The closing reset sequence returns the terminal to its default colours before the
    // version line.
    printf(
        MOTD_ORANGE "+------------------------------------------+\r\n"
        MOTD_ORANGE "|" MOTD_RED "  _______  ___   _    _____              " MOTD_ORANGE "|\r\n"
        MOTD_ORANGE "|" MOTD_RED " |___  / |/ _ \\ | |  |_   _|             " MOTD_ORANGE " |\r\n"
        MOTD_ORANGE "|" MOTD_RED "    / /  | | | || |    | |   " MOTD_GREEN "> CLI" MOTD_RED "         " MOTD_ORANGE "  |\r\n"
        MOTD_ORANGE "|" MOTD_RED "   / /__ | |_| || |___ | |               " MOTD_ORANGE " |\r\n"
        MOTD_ORANGE "|" MOTD_RED "  /_____| \\___/ |_____||_|               " MOTD_ORANGE " |\r\n"
        MOTD_ORANGE "+------------------------------------------+\r\n"
        MOTD_WHITE "Welcome to the ZOLT Bar " MOTD_YELLOW "U5" MOTD_WHITE " command-line interface!\r\n"
        "Read the manual: [insert docs link here]\r\n"
        "Run `help` or `?` to list available commands\r\n"
        "\r\n"
        "\033[0m"
    );
    const Version* version = version_get();
    if (version != NULL) {
        printf(
            "Firmware version: %s %s (%s%s built on %s)\r\n",
            version_get_gitbranch(version),
            version_get_version(version),
            version_get_githash(version),
            version_get_dirty_flag(version) ? "-dirty" : "",
            version_get_builddate(version)
        );
    }
}

/* sysctl */

static void cli_command_sysctl_usage(void) {
    printf("%s\n", "Usage:\r");
    printf("%s\n", "sysctl <cmd>\r");
    printf("%s\n", "Cmd list:\r");
    printf("%s\n", "\tdebug - enables or disables debug mode\r");
    // Listed under the same condition that cli_command_sysctl uses to accept it.
    if (ruvo_hal_nvm_is_flag_set(RuvoHalNvmFlagDebug))
        printf("%s\n", "\tstorage_bkp_unlock - locks or unlocks backup storage\r");
}

void cli_command_sysctl(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)context;
    RuvoString* word = ruvo_string_alloc();
    // Takes the first word off `args`; the rest is then compared as a whole. `debug 1 x` leaves "1
    // x", which is neither "0" nor "1" and ends in the usage line.
    if (!args_read_string_and_trim(args, word)) {
        cli_command_sysctl_usage();
    } else if (ruvo_string_equal_str(word, "debug")) {
        if (ruvo_string_equal_str(args, "0")) {
            ruvo_hal_nvm_reset_flag(RuvoHalNvmFlagDebug);
            printf("Debug disabled.");
        } else if (ruvo_string_equal_str(args, "1")) {
            ruvo_hal_nvm_set_flag(RuvoHalNvmFlagDebug);
            printf("Debug enabled.");
        } else {
            cli_print_usage("sysctl debug", "<1|0>", ruvo_string_get_cstr(args));
        }
        // Works from the stored flag rather than the argument, so after a bad value it only
        // confirms the current state.
        cli_command_update_debug_mode();
    } else if (
        ruvo_string_equal_str(word, "storage_bkp_unlock") &&
        ruvo_hal_nvm_is_flag_set(RuvoHalNvmFlagDebug)
    ) {
        // The sense is reversed from the flag passed on: 0 locks, which means read-only true, and
        // 1 unlocks. With debug off the word is not recognised and the general usage is printed.
        if (ruvo_string_equal_str(args, "0")) {
            storage_backup_set_readonly(true);
            printf("Backup storage locked.");
        } else if (ruvo_string_equal_str(args, "1")) {
            storage_backup_set_readonly(false);
            printf("Backup storage unlocked.");
        } else {
            cli_print_usage("sysctl storage_bkp_unlock", "<1|0>", ruvo_string_get_cstr(args));
        }
    } else {
        cli_command_sysctl_usage();
    }
    ruvo_string_free(word);
}
