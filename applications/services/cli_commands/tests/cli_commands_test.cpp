/*
 * Checks what registration leaves in a fresh registry: eight board commands compared with a
 * handwritten list, then the rows of the linked command table compared with the table itself. One
 * lambda looks up a name and compares callback, stack, flags and context. The lookups alone would
 * not notice an extra command, so an absent name and the total size are checked as well.
 */
#include <gtest/gtest.h>

#include <string>

#include <applications.h>
#include <cli/cli_registry.h>

#include "cli_commands.h"
#include "cli_test_harness.h"

using cli_test::on_thread;

namespace {

struct Expected {
    const char* name;
    CliCommandExecuteCallback callback;
    size_t stack;
    CliCommandFlag flags;
};

TEST(CliCommands, BoardCommandsAndTableRowsAreRegisteredWithTheirStacksAndFlags) {
    // The main below starts no kernel, so the test does it before handing work to a thread.
    cli_test::start_kernel();
    const Expected board[] = {
        {"device_info", cli_command_device_info, 4096, CliCommandFlagParallelSafe},
        {"sysctl", cli_command_sysctl, 4096, CliCommandFlagParallelSafe},
        {"display", cli_command_display, 4096, CliCommandFlagParallelSafe},
        {"status_lights", cli_command_status_lights, 4096, CliCommandFlagParallelSafe},
        {"light_sensor", cli_command_light_sensor, 4096, CliCommandFlagParallelSafe},
        {"audio", cli_command_audio, 4096, CliCommandFlagParallelSafe},
        {"sl_cli", cli_command_sl_cli, 4096, CliCommandFlagParallelSafe},
        {"date", cli_command_date, 4096, CliCommandFlagParallelSafe},
    };
    on_thread([&] {
        CliRegistry* registry = cli_registry_alloc();
        cli_commands_init(registry);
        auto check = [&](const char* name, CliCommandExecuteCallback callback, size_t stack,
                         CliCommandFlag flags) {
            // The EXPECT checks do not return early, so the free at the end of the lambda is
            // reached even after a mismatch.
            RuvoString* key = ruvo_string_alloc_set_str(name);
            CliRegistryCommand command = {};
            EXPECT_TRUE(cli_registry_get_command(registry, key, &command)) << name;
            EXPECT_EQ(command.execute_callback, callback) << name;
            EXPECT_EQ(command.stack_depth, stack) << name;
            EXPECT_EQ(command.flags, flags) << name;
            EXPECT_EQ(command.context, nullptr) << name;
            ruvo_string_free(key);
        };
        for (const Expected& row : board)
            check(row.name, row.callback, row.stack, row.flags);
        /* This test's table holds the rows of two libraries, in the list's order. */
        ASSERT_EQ(VELMORA_CLI_COMMANDS_COUNT, 7u);
        // The count asserted above keeps the index inside these seven names.
        const char* order[] = {"echo", "free_blocks", "uptime", "input", "free", "log", "top"};
        for (size_t i = 0; i < VELMORA_CLI_COMMANDS_COUNT; i++) {
            const VelmoraInternalCommandApplication& row = VELMORA_CLI_COMMANDS[i];
            // Wrapped in std::string so that the texts are compared, not the pointers.
            EXPECT_EQ(std::string(row.name), order[i]);
            check(row.name, row.callback, 2048, CliCommandFlagDefault);
        }
        /* Debug-mode commands only come with the flag. */
        RuvoString* gpio = ruvo_string_alloc_set_str("gpio");
        CliRegistryCommand command = {};
        EXPECT_FALSE(cli_registry_get_command(registry, gpio, &command));
        ruvo_string_free(gpio);
        CliRegistryCommands* all = cli_registry_get_commands(registry);
        // 8 + 7 = 15 here; a new board command needs both a row in the list above and a higher 8.
        EXPECT_EQ(cli_registry_commands_size(all), 8u + VELMORA_CLI_COMMANDS_COUNT);
        cli_registry_free(registry);
    });
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
