/*
 * Walks a directory, and its subdirectories if wanted, handing out one entry per read while
 * keeping a single directory open. The path names the directory being read, current_index counts
 * the entries taken from it, and index_list is a stack of such counts for the parents above.
 * Entering a subdirectory pushes the count; at its end the parent is opened again and the counted
 * entries are skipped. A walk starts with dir_walk_open.
 */
#include "dir_walk.h"

#include "core/check.h"

#include <stdlib.h>
#include <string.h>

#define DIR_WALK_NAME_SIZE 256
#define DIR_WALK_NAME_READ 255 /* names cut to 254 characters */

struct DirWalk {
    File* file;
    RuvoString* path;
    uint32_t* index_list;
    // Also the depth of the current directory below the one that was opened.
    size_t index_count;
    size_t index_capacity;
    uint32_t current_index;
    bool recursive;
    DirWalkFilterCb filter_cb;
    void* filter_context;
};

static DirWalk* dir_walk_of(DirWalk* dir_walk) {
    ruvo_check(dir_walk);
    return dir_walk;
}

DirWalk* dir_walk_alloc(Storage* storage) {
    ruvo_check(storage);
    DirWalk* dir_walk = (DirWalk*)malloc(sizeof(DirWalk));
    dir_walk->file = storage_file_alloc(storage);
    dir_walk->path = ruvo_string_alloc();
    dir_walk->index_capacity = 8;
    dir_walk->index_list = (uint32_t*)malloc(sizeof(uint32_t) * dir_walk->index_capacity);
    dir_walk->index_count = 0;
    dir_walk->current_index = 0;
    dir_walk->recursive = true;
    dir_walk->filter_cb = NULL;
    dir_walk->filter_context = NULL;
    return dir_walk;
}

void dir_walk_free(DirWalk* dir_walk) {
    dir_walk_of(dir_walk);
    storage_file_free(dir_walk->file);
    ruvo_string_free(dir_walk->path);
    free(dir_walk->index_list);
    free(dir_walk);
}

void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive) {
    dir_walk_of(dir_walk)->recursive = recursive;
}

void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context) {
    dir_walk_of(dir_walk)->filter_cb = cb;
    dir_walk->filter_context = context;
}

static void dir_walk_reopen(DirWalk* dir_walk) {
    if (storage_file_is_open(dir_walk->file))
        storage_dir_close(dir_walk->file);
    storage_dir_open(dir_walk->file, ruvo_string_get_cstr(dir_walk->path));
}

bool dir_walk_open(DirWalk* dir_walk, const char* path) {
    dir_walk_of(dir_walk);
    ruvo_check(path);
    ruvo_string_set_str(dir_walk->path, path);
    // Dropping the count and the stack lets a walker be opened again in the middle of a walk; the
    // filter and the recursive setting stay.
    dir_walk->current_index = 0;
    dir_walk->index_count = 0;
    if (storage_file_is_open(dir_walk->file))
        storage_dir_close(dir_walk->file);
    return storage_dir_open(dir_walk->file, path);
}

static void dir_walk_push(DirWalk* dir_walk, uint32_t index) {
    // The list starts with 8 places, so the ninth nested level is the first to double it.
    if (dir_walk->index_count == dir_walk->index_capacity) {
        dir_walk->index_capacity *= 2;
        dir_walk->index_list =
            (uint32_t*)realloc(dir_walk->index_list, sizeof(uint32_t) * dir_walk->index_capacity);
    }
    dir_walk->index_list[dir_walk->index_count++] = index;
}

DirWalkResult dir_walk_read(DirWalk* dir_walk, RuvoString* return_path, FileInfo* fileinfo) {
    dir_walk_of(dir_walk);
    char name[DIR_WALK_NAME_SIZE];
    FileInfo info;
    for (;;) {
        if (storage_dir_read(dir_walk->file, &info, name, DIR_WALK_NAME_READ)) {
            // Counted before the filter is asked, because the way back skips entries by their
            // position in the directory, whether they passed or not.
            dir_walk->current_index++;
            const bool passed =
                !dir_walk->filter_cb || dir_walk->filter_cb(name, &info, dir_walk->filter_context);
            if (passed) {
                if (return_path)
                    ruvo_string_printf(
                        return_path, "%s/%s", ruvo_string_get_cstr(dir_walk->path), name
                    );
                if (fileinfo)
                    *fileinfo = info;
            }
            // The filter decides only what is returned: a directory it refuses is still entered.
            // The result was filled in above, before the path grows, so a directory is returned
            // ahead of its contents.
            if (file_info_is_dir(&info) && dir_walk->recursive) {
                dir_walk_push(dir_walk, dir_walk->current_index);
                dir_walk->current_index = 0;
                ruvo_string_push_back(dir_walk->path, '/');
                ruvo_string_cat_str(dir_walk->path, name);
                dir_walk_reopen(dir_walk);
            }
            if (passed)
                return DirWalkOK;
            continue;
        }
        // FSE_NOT_EXIST marks the end of a directory; another error ends the read with
        // DirWalkError.
        if (storage_file_get_error(dir_walk->file) != FSE_NOT_EXIST)
            return DirWalkError;
        if (dir_walk->index_count == 0)
            return DirWalkLast;
        // Back to the parent. If "sub" was the second entry of "/ext", 2 was pushed and the path
        // became "/ext/sub". Now 2 is popped, the path is cut at its last slash to "/ext", two
        // entries are skipped, and the walk goes on with the third.
        const uint32_t saved = dir_walk->index_list[--dir_walk->index_count];
        dir_walk->current_index = 0;
        size_t slash = ruvo_string_search_rchar(dir_walk->path, '/', 0);
        if (slash != SIZE_MAX)
            ruvo_string_left(dir_walk->path, slash);
        dir_walk_reopen(dir_walk);
        // Relies on the reopened directory listing its entries in the same order as before.
        while (dir_walk->current_index < saved) {
            if (!storage_dir_read(dir_walk->file, NULL, NULL, 0))
                return DirWalkError;
            dir_walk->current_index++;
        }
    }
}

FS_Error dir_walk_get_error(DirWalk* dir_walk) {
    return storage_file_get_error(dir_walk_of(dir_walk)->file);
}

void dir_walk_close(DirWalk* dir_walk) {
    dir_walk_of(dir_walk);
    if (storage_file_is_open(dir_walk->file))
        storage_dir_close(dir_walk->file);
    // Only the count is reset; the list keeps its memory for the next walk until dir_walk_free.
    dir_walk->index_count = 0;
    ruvo_string_reset(dir_walk->path);
    dir_walk->current_index = 0;
}
