/*
 * Splits and joins path text, with the results written to RuvoString values. The cuts come from
 * searching for the last slash and the last dot, where SIZE_MAX means not found. path_concat
 * copies its path and leaves the joining to path_append, which shares clean_path with
 * path_extract_dirname; the filename and extension functions take the text as it is.
 */
#include "path.h"

#include "core/check.h"

namespace {

constexpr const char* blanks = " \t\r\n";

// Blanks go first, so a slash followed by a newline still counts as trailing. Blanks uncovered by
// removing slashes stay, and a path of slashes alone becomes empty.
void clean_path(RuvoString* path) {
    ruvo_string_trim(path, blanks);
    size_t size = ruvo_string_size(path);
    while (size > 0 && ruvo_string_get_char(path, size - 1) == '/')
        size--;
    ruvo_string_left(path, size);
}

} // namespace

void path_extract_filename_no_ext(const char* path, RuvoString* filename) {
    ruvo_check(path && filename);
    ruvo_string_set_str(filename, path);
    size_t slash = ruvo_string_search_rchar(filename, '/', 0);
    size_t dot = ruvo_string_search_rchar(filename, '.', 0);
    size_t start = slash == SIZE_MAX ? 0 : slash + 1;
    // A dot before the last slash belongs to a directory: for /ext/a.d/b the name runs to the end
    // of the text.
    size_t end =
        (dot == SIZE_MAX || (slash != SIZE_MAX && dot < slash)) ? ruvo_string_size(filename) : dot;
    ruvo_string_mid(filename, start, end - start);
}

void path_extract_filename(RuvoString* path, RuvoString* name, bool trim_ext) {
    ruvo_check(path && name);
    size_t slash = ruvo_string_search_rchar(path, '/', 0);
    if (slash == 0)
        return;
    ruvo_string_set(name, path);
    if (slash != SIZE_MAX)
        ruvo_string_right(name, slash + 1);
    if (trim_ext) {
        size_t dot = ruvo_string_search_rchar(name, '.', 0);
        if (dot != SIZE_MAX && dot != 0)
            ruvo_string_left(name, dot);
    }
}

void path_extract_extension(RuvoString* path, char* ext, size_t ext_len_max) {
    ruvo_check(path && ext);
    size_t slash = ruvo_string_search_rchar(path, '/', 0);
    size_t dot = ruvo_string_search_rchar(path, '.', 0);
    if (slash == SIZE_MAX || dot == SIZE_MAX || dot < slash || ext_len_max == 0)
        return;
    const char* text = ruvo_string_get_cstr(path) + dot;
    size_t n = ruvo_string_size(path) - dot;
    // The limit includes the NUL: with 8, .longextension is cut to the 7 characters .longex. A
    // limit of 0 has returned above, so the subtraction cannot wrap.
    if (n > ext_len_max - 1)
        n = ext_len_max - 1;
    memcpy(ext, text, n);
    ext[n] = '\0';
}

void path_extract_dirname(const char* path, RuvoString* dirname) {
    ruvo_check(path && dirname);
    ruvo_string_set_str(dirname, path);
    clean_path(dirname);
    size_t slash = ruvo_string_search_rchar(dirname, '/', 0);
    if (slash != SIZE_MAX)
        ruvo_string_left(dirname, slash);
}

void path_append(RuvoString* path, const char* suffix) {
    ruvo_check(path && suffix);
    clean_path(path);
    RuvoString* tail = ruvo_string_alloc_set_str(suffix);
    ruvo_string_trim(tail, blanks);
    ruvo_string_trim(tail, "/");
    // The separator is added even when the suffix is empty, so "/ext" and "" give "/ext/".
    ruvo_string_push_back(path, '/');
    ruvo_string_cat(path, tail);
    ruvo_string_free(tail);
}

void path_concat(const char* path, const char* suffix, RuvoString* out_path) {
    ruvo_check(path && suffix && out_path);
    ruvo_string_set_str(out_path, path);
    path_append(out_path, suffix);
}
