#pragma once

/* Host folder work of the FAT layer, kept apart from ff.h (whose DIR differs from the C
   library's). Every call takes a folder descriptor and never follows a symbolic link. */

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

namespace ff_internal {

struct Entry {
    std::string name; /* host name */
    bool is_dir = false;
    uint64_t size = 0;
    time_t mtime = 0;
    bool read_only = false;
    uint64_t seq = 0; /* creation number (listings only) */
};

/* mkdir -p */
bool make_dirs(const std::string& dir);

/* The visible entry whose name equals name without regard to letter case. */
bool find_entry(int dir_fd, const std::string& name, Entry* found);

struct ListCache;
ListCache* list_cache_new();
void list_cache_free(ListCache* cache);

/* The first visible entry created after after_seq: 1, or 0 at the end, -1 on an error. The
   cache (or null) spares re-reading an unchanged folder. */
int next_entry(int dir_fd, uint64_t after_seq, Entry* out, ListCache* cache);

/* Records a new entry (it goes last in listings) or forgets a removed one. */
void index_add(int dir_fd, const std::string& name);
void index_remove(int dir_fd, const std::string& name);
void remove_index(int dir_fd);

/* Drops what is kept of every folder's names and index (a volume unmounted or reset). */
void forget_folders();

/* True when the folder holds nothing but its bookkeeping. */
bool dir_is_empty(int dir_fd);

/* Clusters taken by the files and folders below dir. */
bool count_clusters_in(const std::string& dir, uint64_t cluster_bytes, uint64_t* used);

/* Removes everything below dir (links themselves, never what they point at). */
bool wipe_folder(const std::string& dir);

} // namespace ff_internal
