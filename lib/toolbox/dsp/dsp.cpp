/*
 * Computes one filter step without keeping state; the caller passes each output back in.
 */
#include "dsp.h"

float dsp_low_pass(float input, float prev_output, float alpha) {
    return alpha * prev_output + (1.0f - alpha) * input;
}
