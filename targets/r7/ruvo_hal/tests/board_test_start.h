#pragma once

/* Test scaffolding for code over the simulated board: after the caller's time mode, core runtime
 * and log handlers, starts the reaper "Init", the scheduler, and the first hardware stage's
 * memory protection, bus gates, core, clocks (160 MHz), DMA and pins. */

#include <ruvo.h>
#include <thread.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_mpu.h>
#include <ruvo_hal_resources.h>

#include <freertos_host.h>

inline int32_t board_test_reaper_body(void*) {
    ruvo_background();
}

inline void board_test_start_first_stage() {
    /* Also links the simulated chip's thread start (alternate signal stacks) into the binary. */
    ruvo_hal_mpu_init();
    RuvoThread* init = ruvo_thread_alloc_ex("Init", 4096, board_test_reaper_body, nullptr);
    ruvo_thread_set_priority(init, RuvoThreadPriorityInit);
    ruvo_thread_start(init);
    host_kernel_start_scheduler_async();
    ruvo_hal_bus_init_early();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_dma_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_clock_init();
}
