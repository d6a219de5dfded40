/* The command "update": co-processor images through the bootloader, and update packages of this
 * processor through the update boot path. */

#include "sl_updater.h"

#include <stdio.h>

#include <cli/cli_args.h>
#include <ruvo_hal_nvm.h>
#include <ruvo_hal_power.h>
#include <storage.h>
#include <update_config.h>

#include "core/kernel.h"
#include "core/record.h"

// Reads the words after the command and either sends an image to the co-processor, probes its
// bootloader, or stages an update package for this processor. Sending and probing go through
// SlUpdater with up to three attempts, ending early on success or when another run holds the port.
// Staging loads and checks the manifest, stores its path in the pointer file, sets the boot mode
// and resets, in that order. Results and progress are printed as text for the caller to read.
#define UPDATE_ATTEMPTS            3
#define UPDATE_INSTALL_TIMEOUT_M4  15
#define UPDATE_INSTALL_TIMEOUT_NWP 30
#define UPDATE_REBOOT_DELAY_MS     100
#define UPDATE_BUSY_TEXT           "Co-processor update already running"

static void update_cli_print_usage(void) {
    printf("Usage:\r\n");
    printf("update <917|917_ta%s|install> path\r\n",
           ruvo_hal_nvm_is_flag_set(RuvoHalNvmFlagDebug) ? "|917_probe" : "");
}

static void update_cli_progress(SlUpdaterProgressPhase phase, uint8_t percentage, void* context) {
    (void)context;
    if (phase == SL_UPDATER_PROGRESS_PHASE_UPLOADING) {
        // The lone carriage return lets the next percentage overwrite this one, which is why the
        // message in the other branch opens with a line feed.
        printf("Uploading: %d%%\r", (int)percentage);
    } else {
        printf("\nUpload complete. Awaiting installation...\r\n");
    }
    // A line ending in a carriage return can stay in the stdout buffer, so it is pushed out here.
    fflush(stdout);
}

static void update_cli_probe(void) {
    SlUpdater* updater = sl_updater_alloc();
    RuvoString* version = ruvo_string_alloc();
    // The attempt number doubles as the throttle, so retries take entries 0, 1 and 2 of the rate
    // table; raising UPDATE_ATTEMPTS above 6 would pass its last index, 5.
    for (uint8_t attempt = 0; attempt < UPDATE_ATTEMPTS; attempt++) {
        printf("Probing...\r\n");
        fflush(stdout);
        if (sl_update_probe(updater, attempt, version)) {
            printf("Success\r\n%s", ruvo_string_get_cstr(version));
            break;
        }
        if (sl_updater_port_was_busy(updater)) {
            printf(UPDATE_BUSY_TEXT "\r\n");
            break;
        }
        if (attempt + 1 == UPDATE_ATTEMPTS)
            printf("Probe failed\r\n");
        else
            printf("Probing failed, retrying (%d/%d)\r\n", attempt + 1, UPDATE_ATTEMPTS);
    }
    ruvo_string_free(version);
    sl_updater_free(updater);
}

// Builds a fresh updater for each attempt, unlike the probe, which reuses one. The stack image
// gets the longer install timeout, 30 seconds against 15.
static void update_cli_image(const char* path, bool is_stack_image) {
    for (uint8_t attempt = 0; attempt < UPDATE_ATTEMPTS; attempt++) {
        printf("Update in progress\r\n");
        fflush(stdout);
        SlUpdater* updater = sl_updater_alloc();
        sl_updater_set_progress_callback(updater, update_cli_progress, NULL);
        bool ok = sl_updater_run(
            updater, path, is_stack_image,
            is_stack_image ? UPDATE_INSTALL_TIMEOUT_NWP : UPDATE_INSTALL_TIMEOUT_M4, attempt
        );
        // The busy state lives in the updater, so it has to be read before the free below.
        const bool busy = !ok && sl_updater_port_was_busy(updater);
        sl_updater_free(updater);
        if (ok) {
            printf("Update succeeded\r\n");
            return;
        }
        /* Another update holds the bootloader: trying again would not help it. */
        if (busy) {
            printf(UPDATE_BUSY_TEXT "\r\n");
            return;
        }
        // With three attempts, the first failure prints (1/3), the second (2/3), and the third
        // reports the final failure.
        if (attempt + 1 == UPDATE_ATTEMPTS)
            printf("Update failed\r\n");
        else
            printf("Update failed, retrying (%d/%d)\r\n", attempt + 1, UPDATE_ATTEMPTS);
    }
}

static void update_cli_install(RuvoString* path) {
    /* The boot path follows only full "/ext" and "/bkp" paths: an alias such as "/data" is
     * resolved here, and the check refuses what still is not one. */
    storage_common_resolve_path(path);
    // Borrowed from path, so path must not be changed or freed while this pointer is in use.
    const char* manifest_path = ruvo_string_get_cstr(path);
    printf("Installing update bundle from: %s\r\n", manifest_path);
    UpdateConfig* config = update_config_alloc();
    UpdateConfigValidation result = update_config_load(config, manifest_path);
    if (result != UpdateConfigValidationOK) {
        printf("Failed to load updater configuration: %s\r\n",
               update_config_validation_get_error_str(result));
        update_config_free(config);
        return;
    }
    printf("Updater configuration valid\r\n");
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    bool written = update_config_write_pointer_file(storage, manifest_path);
    ruvo_record_close(RECORD_STORAGE);
    update_config_free(config);
    if (!written) {
        printf("Failed to write manifest path to pointer file.\r\n");
        return;
    }
    printf("Manifest path written to %s\r\n", UPDATE_POINTER_FILE_PATH);
    // Set only once the pointer file is written, so a failed load or write returns with the boot
    // mode as it was.
    ruvo_hal_nvm_set_boot_mode(RuvoHalNvmBootModeUpdate);
    printf("Boot mode set to Update. Rebooting...\r\n");
    fflush(stdout);
    // Leaves the flushed text time to reach the terminal before the reset.
    ruvo_delay_ms(UPDATE_REBOOT_DELAY_MS);
    ruvo_hal_power_reset();
}

void update_cli_command(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)context;
    RuvoString* word = ruvo_string_alloc();
    RuvoString* path = ruvo_string_alloc();
    // The probe takes no path, so it is matched before the second word is read. Without the debug
    // flag, "917_probe" falls through and ends in the usage text, with or without a path.
    if (!args_read_string_and_trim(args, word)) {
        update_cli_print_usage();
    } else if (ruvo_hal_nvm_is_flag_set(RuvoHalNvmFlagDebug) &&
               ruvo_string_equal_str(word, "917_probe")) {
        update_cli_probe();
    } else if (!args_read_string_and_trim(args, path)) {
        update_cli_print_usage();
    } else if (ruvo_string_equal_str(word, "install")) {
        update_cli_install(path);
    } else if (ruvo_string_equal_str(word, "917")) {
        update_cli_image(ruvo_string_get_cstr(path), false);
    } else if (ruvo_string_equal_str(word, "917_ta")) {
        update_cli_image(ruvo_string_get_cstr(path), true);
    } else {
        update_cli_print_usage();
    }
    ruvo_string_free(path);
    ruvo_string_free(word);
}
