/*
 * Runs the chip tests, with thread-safe death tests and logging initialised first.
 */
#include <gtest/gtest.h>

#include <log.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ruvo_log_init();
    return RUN_ALL_TESTS();
}
