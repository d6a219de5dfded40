/*
 * Checks single filter steps against worked values, then the convergence of repeated ones.
 */
#include "dsp/dsp.h"

#include <gtest/gtest.h>

TEST(Dsp, LowPassStep) {
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 0.0f, 0.9f), 1.0f);
    EXPECT_FLOAT_EQ(dsp_low_pass(10.0f, 10.0f, 0.9f), 10.0f);
    EXPECT_FLOAT_EQ(dsp_low_pass(4.0f, 2.0f, 0.0f), 4.0f);
    /* repeated steps settle on a constant input */
    float y = 0.0f;
    // The starting error shrinks by 0.9 a step: 3.3 * 0.9^200 is about 2e-9, far below 1e-4.
    for (int i = 0; i < 200; i++)
        y = dsp_low_pass(3.3f, y, 0.9f);
    EXPECT_NEAR(y, 3.3f, 1e-4f);
}
