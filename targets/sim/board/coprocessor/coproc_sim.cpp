#include "coproc_sim.h"

#include <cstdio>

void coproc_sim_set_channel_handler(uint8_t, CoprocChannelHandler, void*) {}
bool coproc_sim_channel_send(uint8_t, const uint8_t*, size_t) {
    return false;
}
bool coproc_sim_start(char* error, size_t error_size) {
    if (error && error_size)
        snprintf(error, error_size, "co-processor simulator not built yet");
    return false;
}
void coproc_sim_stop(void) {}
CoprocSimStatus coproc_sim_status(void) {
    return {};
}
void coproc_sim_corrupt_next_frame(void) {}
void coproc_sim_hold_cts(bool) {}
void coproc_sim_set_silent(bool) {}
void coproc_sim_request_sync(void) {}
bool coproc_sim_wait_state(CoprocSimLinkState, uint32_t) {
    return false;
}
bool coproc_sim_wait_sent(uint32_t) {
    return false;
}
void coproc_sim_set_post_sync_quiet(uint32_t) {}
void coproc_sim_set_boot_time(uint32_t) {}
void coproc_sim_set_bootloader(const CoprocSimBootloader*) {}
bool coproc_sim_lights_last(CoprocSimLightsCommand*) {
    return false;
}
size_t coproc_sim_lights_count(void) {
    return 0;
}
size_t coproc_sim_lights_history(CoprocSimLightsCommand*, size_t) {
    return 0;
}
void coproc_sim_lights_clear(void) {}
