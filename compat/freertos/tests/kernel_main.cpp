#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "freertos_host.h"

extern "C" void vAssertCalled(const char* file, int line) {
    fprintf(stderr, "FreeRTOS Assert %s:%d\n", file, line);
    abort();
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    host_time_configure(HostTimeModeManual, 1);
    host_kernel_start_scheduler_async();
    return RUN_ALL_TESTS();
}
