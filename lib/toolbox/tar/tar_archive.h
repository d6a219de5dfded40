#pragma once

/* Tar archives on storage, plain or as ".ths" (a heatshrink-compressed tar behind a 7-byte
 * header), and unpacking them into a folder. An archive belongs to one thread. A null archive
 * stops the system. */

#include "core/string.h"

#include <storage.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    TarOpenModeRead = 'r',
    TarOpenModeWrite = 'w',
    TarOpenModeReadHeatshrink = 'h',
} TarOpenMode;

/* The ".ths" header: "HSDS", a version (not read), the base-2 logarithms of the window and
   lookahead sizes. */
#define HEATSHRINK_MAGIC       0x53445348UL
#define HEATSHRINK_HEADER_SIZE 7U
#define HEATSHRINK_EXTENSION   ".ths"

typedef struct __attribute__((packed)) {
    uint32_t magic;
    uint8_t version;
    uint8_t window_sz2;
    uint8_t lookahead_sz2;
} HeatshrinkHeader;

typedef struct TarArchive TarArchive;

/* Entry filter: false skips the entry. */
typedef bool (*tar_unpack_file_cb)(const char* name, bool is_directory, void* context);
/* May rewrite the name under which a regular file is stored. */
typedef void (*TarArchiveNameConverter)(RuvoString* name);

TarArchive* tar_archive_alloc(Storage* storage);
/* Closes the reader when open (which closes the file), frees the file and the archive. */
void tar_archive_free(TarArchive* archive);

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode);
void tar_archive_set_file_callback(TarArchive* archive, tar_unpack_file_cb callback, void* context);
/* How often a member's file is opened before the unpack fails (10 tries 25 ms apart unless
 * set; at least 1). */
void tar_archive_set_open_tries(TarArchive* archive, int tries);

/* Entries of every type and the sum of their sizes, read from the headers alone. */
typedef struct {
    uint32_t entries;
    uint64_t bytes;
} TarArchiveTotals;
/* False when the archive cannot be read to its end. */
bool tar_archive_get_totals(TarArchive* archive, TarArchiveTotals* totals);

/* Every entry from the start: folders are made one level each, regular files written under
   destination (names joined below it, so "/x" lands at destination/x), other types skipped. */
bool tar_archive_unpack_to(
    TarArchive* archive, const char* destination, TarArchiveNameConverter converter
);

/* ".ths" extension: the heatshrink mode; anything else the plain one. */
TarOpenMode tar_archive_get_mode_for_path(const char* path);

#ifdef __cplusplus
}
#endif
