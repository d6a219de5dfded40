#pragma once

/* Path text helpers (no storage access). A null argument stops the system. */

#include "core/string.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The part after the last "/" (the whole path without one), up to its last "." when that
   lies inside the name. */
void path_extract_filename_no_ext(const char* path, RuvoString* filename);

/* name = the part after the last "/" (the whole path without one); a path whose only "/" is
   its first character leaves name unchanged. trim_ext cuts name at its last "." unless that
   is its first character. */
void path_extract_filename(RuvoString* path, RuvoString* name, bool trim_ext);

/* ext = the text from the last "." (included) when the path holds a "/" before it, cut to
   ext_len_max - 1 characters; otherwise ext is left unchanged. */
void path_extract_extension(RuvoString* path, char* ext, size_t ext_len_max);

/* dirname = the path without surrounding blanks, tabs, CR and LF and trailing "/", cut
   before its last "/" (kept whole without one: "/ext" gives the empty text). */
void path_extract_dirname(const char* path, RuvoString* dirname);

/* Cleans path as above, strips blanks, tabs, CR, LF and then "/" from both ends of suffix,
   and appends "/" and suffix. */
void path_append(RuvoString* path, const char* suffix);

/* out_path = path, then path_append. */
void path_concat(const char* path, const char* suffix, RuvoString* out_path);

#ifdef __cplusplus
}
#endif
