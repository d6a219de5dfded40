/* Firmware entry: starts the core runtime and the first hardware stage, then either the scheduler
 * with "Init" or, in update mode, the update boot path. */

#include <check.h>
#include <kernel.h>
#include <ruvo.h>
#include <thread.h>

#include <ruvo_hal.h>
#include <ruvo_hal_nvm.h>
#include <ruvo_hal_power.h>
#include <ruvo_hal_serial_control.h>
#include <storage_disk.h>
#include <velmora.h>

#include "update.h"

#define INIT_TASK_STACK_SIZE 4096
#define LOG_SERIAL_BAUD_RATE 230400
#define UPDATE_BOOT_DELAY_MS 200

extern "C" int32_t init_task(void* context) {
    (void)context;
    ruvo_hal_init();
    ruvo_hal_serial_control_set_logging_config(RuvoHalSerialIdUsart6, LOG_SERIAL_BAUD_RATE);
    velmora_init();
    /* From here on "Init" is the reaper. */
    ruvo_background();
    return 0;
}

extern "C" int main(void) {
    ruvo_init();
    ruvo_hal_init_early();
    storage_disk_board_install();

    RuvoThread* init_thread = ruvo_thread_alloc_ex("Init", INIT_TASK_STACK_SIZE, init_task, NULL);
    ruvo_thread_set_priority(init_thread, RuvoThreadPriorityInit);

    if (ruvo_hal_nvm_get_boot_mode() != RuvoHalNvmBootModeUpdate) {
        ruvo_thread_start(init_thread);
        ruvo_run();
        ruvo_crash("Kernel is Dead");
    }

    /* No scheduler runs here, so the delay spins. The next start is a normal one whatever the
     * update path does. */
    ruvo_delay_ms(UPDATE_BOOT_DELAY_MS);
    ruvo_hal_nvm_set_boot_mode(RuvoHalNvmBootModeNormal);
    platform_boot_to_update();
    ruvo_hal_power_reset();
}
