/* The window where the simulator was built without SDL2. */

#include "sim_window.h"

#include "sim_chip.h"
#include "sim_console.h"

bool sim_window_start(uint32_t) {
    /* Once a run: a simulated reset starts the process again. */
    if (sim_reset_count() == 0)
        sim_console_printf("zolt-sim: [W] window: built without SDL2; running without it\n");
    return false;
}

void sim_window_stop(void) {}

ControlReply sim_window_control(const std::vector<std::string>& args) {
    if (args.empty())
        return {true, "none: built without SDL2"};
    return {false, "no window: built without SDL2"};
}
