#pragma once

/* The command "power": readings, power-off, reboots, charging and the USB-PD request. */

#include <containers/pipe.h>
#include <core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

void power_cli_command(PipeSide* pipe, RuvoString* args, void* context);

#ifdef __cplusplus
}
#endif
