/* Plays the simulator for the start-up test: runs the firmware's main on its own host thread and
 * ends the process once start-up completed and both services run. */

#include "boot_test_board.h"

#include <freertos_host.h>

#include <stdio.h>
#include <thread>
#include <unistd.h>

extern "C" int r7_main(void);

int main() {
    host_time_configure(HostTimeModeReal, 1);
    std::thread([] { r7_main(); }).detach();

    /* Bounded: ten seconds of real time. */
    for (int i = 0; i < 1000; i++) {
        if (boot_test_board.startup_complete && boot_test_board.services_running == 2) {
            usleep(20000);
            dprintf(STDOUT_FILENO, "DONE init_stage=%d\n", (int)boot_test_board.init_stage_ran);
            _exit(0);
        }
        usleep(10000);
    }
    dprintf(STDOUT_FILENO, "TIMEOUT\n");
    _exit(1);
}
