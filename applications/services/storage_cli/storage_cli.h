#pragma once

/* The command "storage": files, folders, volume information, archives and formatting. */

#include <containers/pipe.h>
#include <core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

void storage_command(PipeSide* pipe, RuvoString* args, void* context);

#ifdef __cplusplus
}
#endif
