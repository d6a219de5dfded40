#pragma once

/* Start of the services: the version banner, the boot mode and the service table. */

#include <version.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Banner, boot mode, every service started, then "Startup complete". */
void velmora_init(void);
/* The version banner of `target`; a null record logs that there is no build info. */
void velmora_print_version(const char* target, const Version* version);
/* Starts every row of VELMORA_SERVICES in table order, without waiting for any. */
void velmora_init_services(void);
/* Runs every row of VELMORA_ON_SYSTEM_START, each on a "Hook thread" of its own, all at once, and
 * waits for all of them. Must not run on "Init", whose reaper ends the hook threads. */
void velmora_run_on_system_start(void);

#ifdef __cplusplus
}
#endif
