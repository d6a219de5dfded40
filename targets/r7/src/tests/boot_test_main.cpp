/* Plays the simulator for the start-up test: runs the firmware's main on its own host thread and
 * ends the process once start-up completed and both services run. */

#include "boot_test_board.h"

#include <freertos_host.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <unistd.h>

extern "C" int r7_main(void);

int main() {
    host_time_configure(HostTimeModeReal, 1);
    /* Where the scheduler is made to return, the crash report ends the process: a start-up that
     * completed must not end it first while the report is still being written. */
    const char* end_scheduler = getenv("BOOT_TEST_END_SCHEDULER");
    const bool crash_ends = end_scheduler && strcmp(end_scheduler, "1") == 0;
    std::thread([] { r7_main(); }).detach();

    /* Bounded: ten seconds of real time. */
    for (int i = 0; i < 1000; i++) {
        if (!crash_ends && boot_test_board.startup_complete &&
            boot_test_board.services_running == 2) {
            usleep(20000);
            dprintf(STDOUT_FILENO, "DONE init_stage=%d\n", (int)boot_test_board.init_stage_ran);
            _exit(0);
        }
        usleep(10000);
    }
    dprintf(STDOUT_FILENO, "TIMEOUT\n");
    _exit(1);
}
