#pragma once

/* A TAP interface of the host as a link's far end: opened by name, brought up, and read on a
 * thread of its own. */

#include <stddef.h>
#include <stdint.h>

#include <string>

/* Attaches to the TAP `name` (persistent or new); the descriptor, or -1 with `error` set. */
int sim_tap_open(const std::string& name, std::string* error);
/* Sets its MAC (when `mac` is given) and brings it up; failures are reported on stderr. */
void sim_tap_configure(const std::string& name, const uint8_t* mac, const char* who);
/* Reads frames for ever on a detached thread and hands each to `on_frame`. */
void sim_tap_start_reader(int fd, void (*on_frame)(const uint8_t* frame, size_t size, void* ctx), void* ctx);
