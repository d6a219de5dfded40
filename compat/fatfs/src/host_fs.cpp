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
#include <set>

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
};

void index_load(int dir_fd, Index* index) {
    index->next = 1;
    index->seq.clear();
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
        uint64_t s = strtoull(line.substr(0, sp).c_str(), nullptr, 10);
        if (s == 0)
            continue;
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
    std::vector<std::string> names;
    if (!scan_names(dir_fd, &names))
        return false;
    for (const std::string& n : names) {
        if (names_equal(n, name))
            return stat_entry(dir_fd, n.c_str(), found);
    }
    return false;
}

void index_add(int dir_fd, const std::string& name) {
    Index index;
    index_load(dir_fd, &index);
    index.seq[name] = index.next++;
    index_save(dir_fd, index);
}

void index_remove(int dir_fd, const std::string& name) {
    Index index;
    index_load(dir_fd, &index);
    if (index.seq.erase(name))
        index_save(dir_fd, index);
}

/* The names of a folder in creation order, numbering newcomers. */
bool list_names(int dir_fd, std::vector<std::pair<uint64_t, std::string>>* out) {
    std::vector<std::string> names;
    if (!scan_names(dir_fd, &names))
        return false;
    Index index;
    index_load(dir_fd, &index);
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
        index_save(dir_fd, index);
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

namespace {

bool same_stamp(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_size == b.st_size;
}

} // namespace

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
    unlinkat(dir_fd, index_name, 0);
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
    return nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

} // namespace ff_internal
