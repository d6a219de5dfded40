/*
 * Starts the scheduler with manual time before GoogleTest runs, so tests step the ticks.
 */
#include <gtest/gtest.h>

#include "freertos_host.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    host_time_configure(HostTimeModeManual, 1);
    host_kernel_start_scheduler_async();
    return RUN_ALL_TESTS();
}
