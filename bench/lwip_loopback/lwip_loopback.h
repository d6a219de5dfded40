#pragma once

/* The measured transfer: the same over the stack's loopback interface, between two firmware
 * threads, on the kernel in real time. */

#include <stddef.h>

/* Starts the kernel in real time and the stack through its start hook. Once per process. */
void lwip_loopback_start(void);
/* As host_loopback_transfer, over 127.0.0.1 of the stack. */
double lwip_loopback_transfer(size_t bytes, size_t chunk);
