#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STORAGE_BENCHMARK_FILE "/ext/benchmark.bin"

/* Logs the card's state, the volume's file and folder counts and the write and read speeds of
 * buffers from 512 bytes to 128 KiB; ends by itself or on the loader's exit signal. */
int32_t storage_benchmark(void* args);

/* Byte i of a test buffer: i mod 256. */
void storage_benchmark_fill(uint8_t* buffer, size_t size);
/* Compares with the pattern; the first difference logs its index and both bytes. True when
 * all agree. */
bool storage_benchmark_check(const uint8_t* buffer, size_t size);

#ifdef __cplusplus
}
#endif
