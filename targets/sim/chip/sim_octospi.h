#pragma once

/* Host side of the OCTOSPI1 model: the byte stream it clocks out, for the device on its lines.
 * The firmware never includes this. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes clocked out one after another in indirect-write mode on two data lines (4 serial clocks
 * each): byte i's last clock ends at `first_end_ns + i * byte_ns`. `after_idle`: the serial clock
 * had stopped before the first (no transfer was feeding the FIFO), so the lines were low in
 * between. `clock_hz` is the serial clock they went out at and `byte_count` the bytes handed over
 * so far, these included. Called with the model's lock held; the listener never calls back. */
typedef void (*SimOctospiListener)(void* context, const uint8_t* bytes, size_t count, bool after_idle,
                                   uint64_t first_end_ns, uint64_t byte_ns, uint32_t clock_hz,
                                   uint64_t byte_count);
void sim_octospi_set_listener(SimOctospiListener listener, void* context);
/* True when no DMA transfer feeds the FIFO and the FIFO has drained (the lines rest low). */
bool sim_octospi_idle(void);
/* The same, with the number of bytes handed to the listener so far, both seen in one step: a
 * listener that must not call back under its own lock reads this first and then compares. */
bool sim_octospi_idle_after(uint64_t* bytes);
/* Serial clock in Hz from the kernel clock and the prescaler (0 while the peripheral is off). */
uint32_t sim_octospi_clock_hz(void);
/* Serial clocks since the start (4 per byte in dual mode). */
uint64_t sim_octospi_clock_count(void);

#ifdef __cplusplus
}
#endif
