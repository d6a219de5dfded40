#pragma once

/* Scaffolding of the hardware-layer tests: the log goes to stderr (death tests match the crash
 * report there) and into a buffer the tests read. The kernel is not started: the layer runs as in
 * the first bring-up stage, masking interrupts for its critical sections. */

#include <gtest/gtest.h>

#include <string>

namespace hal_test {

/* Attaches the test's log output (again after ruvo_init, which starts the log afresh). */
void attach_log();

/* Everything logged since the last clear. */
std::string log_text();
void log_clear();

/* Spins on the fine clock (the hardware busy-waits the same way). */
void spin_us(uint64_t microseconds);

inline testing::ExitedWithCode crashes() {
    return testing::ExitedWithCode(70);
}

} // namespace hal_test
