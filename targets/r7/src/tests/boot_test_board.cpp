/* The start-up test's board: the hardware stages and the battery-backed boot mode as the test
 * asks (environment), the log on the terminal, a reset that reports and ends the process, and two
 * services that record that they run. */

#include "boot_test_board.h"

#include <log.h>
#include <thread.h>

#include <ruvo_hal.h>
#include <ruvo_hal_nvm.h>
#include <ruvo_hal_power.h>
#include <ruvo_hal_serial_control.h>
#include <ruvo_hal_version.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_interrupt.h>
#include <ruvo_hal_mpu.h>
#include <ruvo_hal_sdmmc.h>
#include <storage_disk.h>

#include <FreeRTOS.h>
#include <task.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

BootTestBoard boot_test_board;

static bool env_is(const char* name, const char* value) {
    const char* text = getenv(name);
    return text && strcmp(text, value) == 0;
}

static RuvoHalNvmBootMode boot_mode =
    env_is("BOOT_TEST_MODE", "update") ? RuvoHalNvmBootModeUpdate : RuvoHalNvmBootModeNormal;

static void write_all(const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(STDOUT_FILENO, data, size);
        if (written <= 0)
            return;
        data += written;
        size -= (size_t)written;
    }
}

extern "C" {

void ruvo_hal_init_early(void) {
    boot_test_board.early_stage_ran = true;
    /* The battery-backed debug flag raises the log level here. */
    if (env_is("BOOT_TEST_LOG", "debug")) {
        ruvo_log_set_level(RuvoLogLevelDebug);
    }
}

void ruvo_hal_init(void) {
    boot_test_board.init_stage_ran = true;
}

/* No medium on this board: the update boot path finds no card. */
void storage_disk_board_install(void) {
}

RuvoHalNvmBootMode ruvo_hal_nvm_get_boot_mode(void) {
    return boot_mode;
}

void ruvo_hal_nvm_set_boot_mode(RuvoHalNvmBootMode mode) {
    boot_mode = mode;
}

void ruvo_hal_power_reset(void) {
    char line[160];
    int size = snprintf(
        line,
        sizeof(line),
        "RESET boot_mode=%d services=%d init_stage=%d early_stage=%d\n",
        (int)boot_mode,
        boot_test_board.services_running.load(),
        (int)boot_test_board.init_stage_ran.load(),
        (int)boot_test_board.early_stage_ran.load()
    );
    write_all(line, (size_t)size);
    _exit(0);
}

static void log_to_terminal(const uint8_t* data, size_t size, void* context) {
    (void)context;
    write_all((const char*)data, size);
    if (memmem(data, size, "Startup complete", 16)) {
        boot_test_board.startup_complete = true;
    }
}

void ruvo_hal_serial_control_set_logging_config(RuvoHalSerialId serial_id, uint32_t baud_rate) {
    char line[96];
    int size = snprintf(line, sizeof(line), "LOG serial=%d baud=%u\n", (int)serial_id, baud_rate);
    write_all(line, (size_t)size);
    ruvo_log_add_handler(RuvoLogHandler{.callback = log_to_terminal, .context = NULL});
}

const Version* ruvo_hal_version_get_firmware_version(void) {
    return env_is("BOOT_TEST_VERSION", "none") ? NULL : version_get();
}

static int32_t boot_test_service(void) {
    char line[96];
    int size = snprintf(
        line,
        sizeof(line),
        "SERVICE %s appid=%s\n",
        ruvo_thread_get_name(ruvo_thread_get_current_id()),
        ruvo_thread_get_appid(ruvo_thread_get_current_id())
    );
    (void)size;
    /* Through the log, so the line never cuts into a record of another thread. */
    ruvo_log_puts(line);
    const int running = ++boot_test_board.services_running;
    /* A scheduler that returns must not go unnoticed. The last service ends it, once no other
     * thread is in the middle of a log record that would hold the crash report back. */
    if (env_is("BOOT_TEST_END_SCHEDULER", "1") && running == 2) {
        vTaskEndScheduler();
    }
    /* A service never returns. */
    for (;;) {
        ruvo_thread_flags_wait(1, RuvoFlagWaitAny, RuvoWaitForever);
    }
}

int32_t boot_test_first_srv(void* context) {
    (void)context;
    return boot_test_service();
}

int32_t boot_test_second_srv(void* context) {
    (void)context;
    return boot_test_service();
}

} // extern "C"

/* The update boot path's bring-up: nothing to do on the test board, and no image to start. */
void ruvo_hal_mpu_init(void) {
}

void ruvo_hal_clock_init(void) {
}

void ruvo_hal_interrupt_init(void) {
}

void ruvo_hal_sdmmc_init(bool have_rtos) {
    (void)have_rtos;
}

void ruvo_hal_cortex_jump(RuvoHalCortexJumpType jump_type) {
    (void)jump_type;
    _exit(82);
}
