#pragma once

/* The simulator's probes of the firmware's services: each control row calls the service's own
 * API from a short-lived firmware thread, the way an application would, until the shell and the
 * HTTP API offer the same. */

#include "control.h"

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

/* Runs `body` on a firmware thread named `name` and waits at most `max_real_ms` of real time for
 * it. False when it did not end in time: it then finishes on its own (what it captured must
 * outlive it, so pass heap data). */
bool service_probe_run(const char* name, std::function<void()> body, uint32_t max_real_ms);

/* audio play <path> | audio stop | audio volume [<0..1>] */
ControlReply audio_probe_control(const std::vector<std::string>& args);

/* lights send <off|static|fade|rainbow> <RRGGBB> */
ControlReply lights_probe_control(const std::vector<std::string>& args);

/* input [clear]: the input service's events since the probe's first use */
ControlReply input_probe_control(const std::vector<std::string>& args);

/* net listening: the TCP ports the network stack listens on */
ControlReply net_probe_control(const std::vector<std::string>& args);
