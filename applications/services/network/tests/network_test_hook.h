// The TCP/IP stack started in a service test as the firmware starts it: its start hook on a
// "Hook thread" of its own. Returns at once; a test on manual time lets it run by advancing.
#pragma once

#include <network.h>

#include <core/thread.h>

inline void network_test_start_hook(void) {
    RuvoThread* hook = ruvo_thread_alloc_ex(
        "Hook thread", 4096,
        [](void*) -> int32_t {
            network_on_system_start();
            return 0;
        },
        nullptr
    );
    ruvo_thread_start(hook);
}
