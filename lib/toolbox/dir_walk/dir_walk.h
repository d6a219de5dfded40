#pragma once

/* Recursive directory walk over the storage API, one directory handle at a time: on the way back
 * up the parent is opened again and read up to where the walk left it. */

#include <storage.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DirWalk DirWalk;

typedef enum : uint8_t {
    DirWalkOK = 0, /* an entry is returned */
    DirWalkError = 1,
    DirWalkLast = 2, /* no more entries */
} DirWalkResult;

/* False hides the entry (a hidden directory is still entered). */
typedef bool (*DirWalkFilterCb)(const char* name, FileInfo* fileinfo, void* ctx);

DirWalk* dir_walk_alloc(Storage* storage);
void dir_walk_free(DirWalk* dir_walk);
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive);
void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context);
bool dir_walk_open(DirWalk* dir_walk, const char* path);
DirWalkResult dir_walk_read(DirWalk* dir_walk, RuvoString* return_path, FileInfo* fileinfo);
FS_Error dir_walk_get_error(DirWalk* dir_walk);
void dir_walk_close(DirWalk* dir_walk);

#ifdef __cplusplus
}
#endif
