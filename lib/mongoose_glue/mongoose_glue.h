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

/* How long an open or a folder listing through the table waits for another opener of the same
 * path to let go, in milliseconds: none of its users may hang on a file someone else holds. */
#define HTTP_FS_BUSY_WAIT_MS 100

/* Whether the calling thread's last open through the table failed because another opener held
 * the path past that wait. */
bool http_fs_last_open_was_busy(void);

#ifdef __cplusplus
}
#endif
