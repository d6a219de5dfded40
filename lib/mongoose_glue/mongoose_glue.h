#pragma once

/* What the networking library takes from the system: its clock, random bytes, log sink and the
 * file-system table over the storage service. */

#include <mongoose.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The networking library's file operations over the storage service: no rename, no folder
 * opens; writing opens for append. */
extern struct mg_fs mg_fs_velmora;

/* The table the web server, the upload resources and the downloader serve and write through. */
struct mg_fs* http_fs_get(void);

#ifdef __cplusplus
}
#endif
