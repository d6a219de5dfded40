#pragma once

/* Uploads through the API replace their target only once the whole body has arrived: the body
 * goes to a temporary file beside the target ("<target>.part"), which is then moved over it. A
 * journal in the web server's data folder names every upload in progress and how far it got, so
 * that a reset at any moment leaves the old file or the new one whole: at the next start a
 * temporary file that was still being written is removed, and a replacement that was cut is
 * made again from the temporary file. Runs on the web server thread only. */

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPLOAD_TEMP_SUFFIX ".part"

/* The temporary file of `target` into `temp` (false when it does not fit). */
bool upload_journal_temp_path(const char* target, char* temp, size_t temp_size);

/* Whether an upload to `target` is in progress. */
bool upload_journal_has(const char* target);

/* Records that the body of `target` is being written to its temporary file (before it is
 * opened). False when the journal cannot be stored: nothing may be written then. */
bool upload_journal_begin(const char* target);

/* Moves the complete temporary file of `target` over it and forgets the upload. False when the
 * target was not replaced (it stays as it was, or is made whole at the next start). */
bool upload_journal_commit(const char* target);

/* Removes the temporary file of `target` and forgets the upload. */
void upload_journal_abandon(const char* target);

/* At start, before any upload: finishes or undoes what a reset left. */
void upload_journal_recover(void);

#ifdef __cplusplus
}
#endif
