#pragma once

/* What the start-up test's board and services saw, read by the test's host thread. */

#include <atomic>

struct BootTestBoard {
    std::atomic<bool> startup_complete{false};
    std::atomic<int> services_running{0};
    std::atomic<bool> init_stage_ran{false};
    std::atomic<bool> early_stage_ran{false};
};

extern BootTestBoard boot_test_board;
