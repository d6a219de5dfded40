#pragma once

/* Tiny applications under the names and appids of the firmware's rows, for the tests of the
 * loader and the desktop. Each notes what happens to it in one trace; with a GUI running, each
 * shows its appid (message: its argument) in a label on the front Main layer. */

#include <stdint.h>

#include <string>
#include <vector>

#include "core/semaphore.h"

namespace test_apps {

/* "start <appid> thread=<name> id=<appid> args=<text|none>", "signal <n> [arg] on <thread> <answer>",
 * "end <appid>", "hook <n> on <thread>" and "hooks running <n>" entries, in order. */
std::vector<std::string> trace_take();
std::vector<std::string> trace_get();
void trace_add(const std::string& entry);

/* Made before the loader starts: the hooks wait on it, "gated" waits on the other. */
void gates_init();
RuvoSemaphore* hooks_gate();
RuvoSemaphore* app_gate();
/* Most hooks ever running at once. */
uint32_t hooks_most_at_once();

/* Whether the record "desktop" existed when the application of that appid last started. */
bool desktop_existed_at_start(const std::string& appid);

/* The label text each application shows. */
std::string label_text(const char* appid, const char* args);

} // namespace test_apps
