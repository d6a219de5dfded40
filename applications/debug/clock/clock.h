/*
 * Offers the clock application's entry point and the formatter for its text.
 */
#pragma once

#include <datetime.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t clock_app(void* args);

/* "   hh:mm:ss\ndd-mm-yyyy" */
void clock_format(const DateTime* datetime, char* text, size_t size);

#ifdef __cplusplus
}
#endif
