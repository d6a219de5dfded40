#include "host_fs.h"
#include "names.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace ff_internal {

namespace {

constexpr const char* index_name = ":index";
constexpr const char* index_tmp_name = ":index.tmp";

bool stat_entry(int dir_fd, const char* name, Entry* e) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return false;
    e->name = name;
    e->is_dir = S_ISDIR(st.st_mode);
    e->size = e->is_dir ? 0 : (uint64_t)st.st_size;
    e->mtime = st.st_mtime;
    /* FAT has no hard links: one planted from outside could reach a file beyond the volume,
       so such files are read-only here. */
    e->read_only = (st.st_mode & S_IWUSR) == 0 || (S_ISREG(st.st_mode) && st.st_nlink > 1);
    e->seq = 0;
    return true;
}

std::string folded(const std::string& name) {
    std::string key(name);
    for (char& c : key)
        c = (char)oem_upper((unsigned char)c);
    return key;
}

/* The names of a host folder FAT could hold, in byte order. Of names that differ only in
   letter case (planted from outside) only one is kept: the first that is shown. */
bool scan_names(int dir_fd, std::vector<std::string>* out) {
    out->clear();
    int fd = dup(dir_fd);
    if (fd < 0)
        return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    rewinddir(d);
    std::vector<std::string> names;
    while (struct dirent* de = readdir(d)) {
        if (is_stored_name(de->d_name))
            names.emplace_back(de->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    /* Case twins are rare: only they are looked at, and the first one that is shown wins. */
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < names.size(); i++)
        groups[folded(names[i])].push_back(i);
    std::vector<bool> keep(names.size(), true);
    for (const auto& [key, members] : groups) {
        if (members.size() < 2)
            continue;
        size_t chosen = members[0];
        for (size_t i : members) {
            Entry e;
            if (stat_entry(dir_fd, names[i].c_str(), &e)) {
                chosen = i;
                break;
            }
        }
        for (size_t i : members)
            keep[i] = i == chosen;
    }
    for (size_t i = 0; i < names.size(); i++) {
        if (keep[i])
            out->push_back(std::move(names[i]));
    }
    return true;
}

/* ---- creation order ----
   Each folder keeps a ":index" file (a name FAT cannot hold, so it is never shown):
   "next N" and then one "seq name" line per entry. Listings follow seq; entries put into
   the folder from outside get numbers, in name order, the first time they are listed. */

struct Index {
    uint64_t next = 1;
    std::map<std::string, uint64_t> seq;
    size_t lines = 0; /* entry lines in the file, live or not (when to write it afresh) */
};

/* A new entry goes to the end of the file as one more "seq name" line and a removed one as
   "0 name", instead of the whole file written again per entry: a folder of n entries would cost
   n squared. The first line's "next" may fall behind: the highest number read decides. */
void index_load(int dir_fd, Index* index) {
    index->next = 1;
    index->seq.clear();
    index->lines = 0;
    int fd = openat(dir_fd, index_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            text.append(buf, (size_t)n);
    }
    close(fd);
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            first = false;
            if (line.rfind("next ", 0) == 0)
                index->next = strtoull(line.c_str() + 5, nullptr, 10);
            continue;
        }
        size_t sp = line.find(' ');
        if (sp == std::string::npos || sp == 0)
            continue;
        index->lines++;
        uint64_t s = strtoull(line.substr(0, sp).c_str(), nullptr, 10);
        if (s == 0) {
            index->seq.erase(line.substr(sp + 1));
            continue;
        }
        index->seq[line.substr(sp + 1)] = s;
        if (s >= index->next)
            index->next = s + 1;
    }
}

bool index_save(int dir_fd, const Index& index) {
    std::string text = "next " + std::to_string(index.next) + "\n";
    for (const auto& [name, s] : index.seq)
        text += std::to_string(s) + " " + name + "\n";
    unlinkat(dir_fd, index_tmp_name, 0);
    int fd =
        openat(dir_fd, index_tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            close(fd);
            unlinkat(dir_fd, index_tmp_name, 0);
            return false;
        }
        p += n;
        left -= (size_t)n;
    }
    close(fd);
    return renameat(dir_fd, index_tmp_name, dir_fd, index_name) == 0;
}

bool index_append(int dir_fd, uint64_t seq, const std::string& name) {
    int fd = openat(dir_fd, index_name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string line = std::to_string(seq) + " " + name + "\n";
    const bool ok = write(fd, line.data(), line.size()) == (ssize_t)line.size();
    close(fd);
    return ok;
}

/* ---- what is known of each folder ----
   A folder's shown names (scan_names) and its index, kept between calls: a lookup or a new
   entry no longer reads the whole folder. The names stay true while the folder's own times and
   size are unchanged (every create and remove changes them) and are brought up to date by this
   layer's own changes; a name that is not known is still looked for by its exact spelling, so
   a file put into the folder from outside is found at once. The index stays true while its
   file is unchanged (this layer's own writes are taken over). */

bool same_stamp(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_size == b.st_size;
}

struct Folder {
    bool names_valid = false;
    bool twins = false;     /* names differing only in case were found: a removal reads again */
    struct stat stamp {};   /* the folder when its names were last known */
    std::unordered_map<std::string, std::string> shown; /* folded name -> shown name */
    bool index_valid = false;
    bool index_file = false; /* the index file exists */
    struct stat index_stamp {};
    Index index;
};

std::mutex g_folders_lock;
std::map<std::pair<dev_t, ino_t>, Folder>& g_folders = *new std::map<std::pair<dev_t, ino_t>, Folder>;

/* The folder's record (g_folders_lock held); null when the folder cannot be looked at. */
Folder* folder_of(int dir_fd, struct stat* now) {
    if (fstat(dir_fd, now) != 0)
        return nullptr;
    return &g_folders[{now->st_dev, now->st_ino}];
}

bool read_names(Folder* f, int dir_fd, const struct stat& now) {
    std::vector<std::string> names;
    f->names_valid = false;
    f->shown.clear();
    if (!scan_names(dir_fd, &names))
        return false;
    f->twins = false;
    for (std::string& n : names) {
        auto [it, added] = f->shown.emplace(folded(n), n);
        if (!added)
            f->twins = true;
    }
    f->stamp = now;
    f->names_valid = true;
    return true;
}

/* The shown name equal to `name` without regard to case, or null. */
const std::string* known_name(Folder* f, int dir_fd, const struct stat& now, const std::string& name) {
    if ((!f->names_valid || !same_stamp(f->stamp, now)) && !read_names(f, dir_fd, now))
        return nullptr;
    auto it = f->shown.find(folded(name));
    return it == f->shown.end() ? nullptr : &it->second;
}

void names_changed(Folder* f, int dir_fd) {
    struct stat now;
    if (f->names_valid && fstat(dir_fd, &now) == 0)
        f->stamp = now;
    else
        f->names_valid = false;
}

bool index_stat(int dir_fd, struct stat* st) {
    return fstatat(dir_fd, index_name, st, AT_SYMLINK_NOFOLLOW) == 0;
}

Index& index_of(Folder* f, int dir_fd) {
    struct stat st;
    const bool exists = index_stat(dir_fd, &st);
    if (f->index_valid && exists == f->index_file && (!exists || same_stamp(st, f->index_stamp)))
        return f->index;
    index_load(dir_fd, &f->index);
    /* Read after the look: a change meanwhile is seen next time. */
    f->index_file = exists;
    f->index_stamp = st;
    f->index_valid = true;
    return f->index;
}

void index_written(Folder* f, int dir_fd, bool ok) {
    struct stat st;
    f->index_file = index_stat(dir_fd, &st);
    f->index_stamp = st;
    f->index_valid = ok;
}

/* Writes the index afresh once most of its lines are dead. */
bool index_store(Folder* f, int dir_fd) {
    bool ok = index_save(dir_fd, f->index);
    if (ok)
        f->index.lines = f->index.seq.size();
    index_written(f, dir_fd, ok);
    return ok;
}

bool index_note(Folder* f, int dir_fd, uint64_t seq, const std::string& name) {
    Index& index = f->index;
    if (!f->index_file || index.lines + 1 > 2 * index.seq.size() + 64)
        return index_store(f, dir_fd);
    bool ok = index_append(dir_fd, seq, name);
    if (ok)
        index.lines++;
    index_written(f, dir_fd, ok);
    return ok;
}

uint64_t g_walk_used;
uint64_t g_walk_cluster;

int count_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    if (ftw->level == 0)
        return 0;
    const char* base = path + ftw->base;
    if (!strcmp(base, index_name) || !strcmp(base, index_tmp_name))
        return 0;
    if (type == FTW_F && S_ISREG(st->st_mode)) {
        g_walk_used += ((uint64_t)st->st_size + g_walk_cluster - 1) / g_walk_cluster;
    } else if (type == FTW_D) {
        g_walk_used += 1;
    }
    return 0;
}

int remove_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)st;
    (void)type;
    if (ftw->level == 0)
        return 0;
    return remove(path) == 0 ? 0 : -1;
}

} // namespace

bool make_dirs(const std::string& dir) {
    std::string sub;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        sub = dir.substr(0, pos);
        if (sub.empty())
            continue;
        if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool find_entry(int dir_fd, const std::string& name, Entry* found) {
    std::lock_guard<std::mutex> guard(g_folders_lock);
    struct stat now;
    Folder* f = folder_of(dir_fd, &now);
    if (!f)
        return false;
    const std::string* shown = known_name(f, dir_fd, now, name);
    if (shown) {
        if (stat_entry(dir_fd, shown->c_str(), found))
            return true;
    } else {
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
    }
    /* Changed from outside since the folder was read: read it again. */
    if (!read_names(f, dir_fd, now))
        return false;
    auto it = f->shown.find(folded(name));
    return it != f->shown.end() && stat_entry(dir_fd, it->second.c_str(), found);
}

void index_add(int dir_fd, const std::string& name) {
    std::lock_guard<std::mutex> guard(g_folders_lock);
    struct stat now;
    Folder* f = folder_of(dir_fd, &now);
    if (!f)
        return;
    /* The entry was just made by this layer: the folder's new times are its own. */
    names_changed(f, dir_fd);
    if (f->names_valid)
        f->shown.emplace(folded(name), name);
    Index& index = index_of(f, dir_fd);
    const uint64_t seq = index.next++;
    index.seq[name] = seq;
    index_note(f, dir_fd, seq, name);
}

void index_remove(int dir_fd, const std::string& name) {
    std::lock_guard<std::mutex> guard(g_folders_lock);
    struct stat now;
    Folder* f = folder_of(dir_fd, &now);
    if (!f)
        return;
    if (f->names_valid && !f->twins) {
        f->shown.erase(folded(name));
        names_changed(f, dir_fd);
    } else {
        f->names_valid = false;
    }
    Index& index = index_of(f, dir_fd);
    if (index.seq.erase(name))
        index_note(f, dir_fd, 0, name);
}

/* The names of a folder in creation order, numbering newcomers. */
bool list_names(int dir_fd, std::vector<std::pair<uint64_t, std::string>>* out) {
    std::vector<std::string> names;
    if (!scan_names(dir_fd, &names))
        return false;
    std::lock_guard<std::mutex> guard(g_folders_lock);
    struct stat now;
    Folder* f = folder_of(dir_fd, &now);
    if (!f)
        return false;
    Index& index = index_of(f, dir_fd);
    bool changed = false;
    std::set<std::string> present;
    out->clear();
    for (std::string& name : names) { /* byte order: newcomers are numbered in that order */
        present.insert(name);
        auto it = index.seq.find(name);
        uint64_t seq;
        if (it != index.seq.end()) {
            seq = it->second;
        } else {
            seq = index.next++;
            index.seq[name] = seq;
            changed = true;
        }
        out->emplace_back(seq, std::move(name));
    }
    for (auto it = index.seq.begin(); it != index.seq.end();) {
        if (!present.count(it->first)) {
            it = index.seq.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed)
        index_store(f, dir_fd);
    std::sort(out->begin(), out->end());
    return true;
}

/* A folder's names in creation order, kept while the folder itself is unchanged (every
   create, remove and index write changes its times), so a listing reads the folder once. */
struct ListCache {
    bool valid = false;
    struct stat stamp {};
    std::vector<std::pair<uint64_t, std::string>> names;
};

ListCache* list_cache_new() {
    return new ListCache;
}

void list_cache_free(ListCache* cache) {
    delete cache;
}

int next_entry(int dir_fd, uint64_t after_seq, Entry* out, ListCache* cache) {
    ListCache local;
    if (!cache)
        cache = &local;
    struct stat now;
    if (fstat(dir_fd, &now) != 0)
        return -1;
    if (!cache->valid || !same_stamp(cache->stamp, now)) {
        cache->valid = false;
        if (!list_names(dir_fd, &cache->names) || fstat(dir_fd, &cache->stamp) != 0)
            return -1;
        cache->valid = true;
    }
    auto it = std::upper_bound(
        cache->names.begin(),
        cache->names.end(),
        after_seq,
        [](uint64_t seq, const std::pair<uint64_t, std::string>& e) { return seq < e.first; }
    );
    for (; it != cache->names.end(); ++it) {
        if (!stat_entry(dir_fd, it->second.c_str(), out))
            continue;
        out->seq = it->first;
        return 1;
    }
    return 0;
}

void forget_folders() {
    std::lock_guard<std::mutex> guard(g_folders_lock);
    g_folders.clear();
}

bool dir_is_empty(int dir_fd) {
    int fd = dup(dir_fd);
    if (fd < 0)
        return false;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return false;
    }
    rewinddir(d);
    bool empty = true;
    while (struct dirent* de = readdir(d)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
            continue;
        if (!strcmp(de->d_name, index_name))
            continue;
        empty = false;
        break;
    }
    closedir(d);
    return empty;
}

void remove_index(int dir_fd) {
    std::lock_guard<std::mutex> guard(g_folders_lock);
    unlinkat(dir_fd, index_name, 0);
    /* The folder goes next: its inode may come back as another one. */
    struct stat now;
    if (fstat(dir_fd, &now) == 0)
        g_folders.erase({now.st_dev, now.st_ino});
}

bool count_clusters_in(const std::string& dir, uint64_t cluster_bytes, uint64_t* used) {
    g_walk_cluster = cluster_bytes;
    g_walk_used = 0;
    if (nftw(dir.c_str(), count_entry, 16, FTW_PHYS) != 0)
        return false;
    *used = g_walk_used;
    return true;
}

bool wipe_folder(const std::string& dir) {
    std::lock_guard<std::mutex> guard(g_folders_lock);
    g_folders.clear();
    return nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

} // namespace ff_internal
