#pragma once

/* The C library's low-level file calls over the storage service: descriptors are storage
 * handles. On the host the C library does not route fopen through these calls, so code that
 * wants a FILE* takes one from storage_posix_fopen, a stream over the same calls. */

#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int _open(const char* filename, int oflag);
/* 0, or -1 when the close failed. */
int _close(int fd);
ssize_t _read(int fd, void* buf, size_t count);
ssize_t _write(int fd, const void* buf, size_t count);
int _lseek(int fd, int pos, int whence);
int _fstat(int fd, struct stat* buf);
int _isatty(int fd);

/* fopen's modes ("r", "w", "a" with "+" and "b") over _open; null when the open failed. */
FILE* storage_posix_fopen(const char* path, const char* mode);

#ifdef __cplusplus
}
#endif
