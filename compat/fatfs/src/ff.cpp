/*
 * Offers the FAT library's file, folder and volume calls on top of host folders, while the
 * partition table and boot record stay on the medium behind the disk driver. Calls that take a
 * path go through find_volume, which mounts on demand, and then walk the host folder; calls on an
 * open handle go through validate, which refuses handles of an earlier mount. Both also probe the
 * card, so a removed medium is noticed. Space is simulated by a per-volume count of used clusters,
 * which has to follow each change of a file's size or a folder's existence. One lock covers the
 * shared state, including the time spent in the disk driver.
 */
#include "ff.h"
#include "diskio.h"
#include "ff_host.h"
#include "ff_internal.h"
#include "host_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

/* Every path is resolved one component at a time from the volume's root folder with
   openat(O_NOFOLLOW), names matched without regard to letter case; symbolic links, devices and
   entries whose host names FAT could not hold are invisible. So no path given to this layer
   can reach a host file outside the volume's folder. */

using namespace ff_internal;

// Entry n gives the drive and the partition of volume n, so by default both volumes lie on drive
// 0, in partitions 1 and 2. Being weak, the table gives way to a strong definition elsewhere in
// the program.
__attribute__((weak)) PARTITION VolToPart[_VOLUMES] = {{0, 1}, {0, 2}};

namespace {

// Kept in fp->flag beside FA_READ and FA_WRITE, so it must not share a bit with them. It marks a
// handle whose changes still need a CTRL_SYNC.
constexpr BYTE fa_modified = 0x40;
// The bit that append mode adds to FA_OPEN_ALWAYS; f_open uses it to start at the end of the file.
constexpr BYTE fa_seekend = 0x20;

// State of one logical volume. `dir` and `fs` outlast a mount, so a dropped volume can be mounted
// again by the next path call; root_fd, fds and caches belong to the current mount and are
// released by drop_mount.
struct Volume {
    std::string dir;
    FATFS* fs = nullptr;
    int root_fd = -1;
    std::set<int> fds;           /* host descriptors of the current mount */
    std::set<ListCache*> caches; /* listing caches of its open folders */
    uint64_t used = 0;           /* clusters in use */
    BootRecord record{};
};

// Held by the public calls while they work; the helpers in this namespace expect it to be taken
// already. It is not recursive, so a public call must not call another one, and neither may a disk
// driver or the data time callback, which run while it is held.
std::mutex g_lock;
Volume g_vol[_VOLUMES];
FfHostDataTime g_data_time = nullptr;
WORD g_fsid;
uint32_t g_vsn_counter;

uint64_t cluster_bytes(const FATFS* fs) {
    return (uint64_t)fs->csize * sector_size;
}

// Rounds up to whole clusters. With 4096-byte clusters, size 0 takes none, 1 takes one and 4097
// takes two.
uint64_t clusters_of(const FATFS* fs, uint64_t size) {
    uint64_t cb = cluster_bytes(fs);
    return (size + cb - 1) / cb;
}

// The first two FAT entries are reserved and stand for no cluster.
uint64_t total_clusters(const FATFS* fs) {
    return fs->n_fatent - 2;
}

// Must follow each change of v.used. The host folder can hold more than the simulated volume has
// room for; free space then reads 0 instead of wrapping around.
void refresh_free(Volume& v) {
    uint64_t total = total_clusters(v.fs);
    v.fs->free_clst = (DWORD)(v.used >= total ? 0 : total - v.used);
}

// Closes what open handles of this volume still use. The handles themselves are not touched, so
// the caller must also make validate refuse them, or they would use closed descriptors.
void close_fds(Volume& v) {
    for (int fd : v.fds)
        close(fd);
    v.fds.clear();
    for (ListCache* cache : v.caches)
        list_cache_free(cache);
    v.caches.clear();
}

// Ends the current mount but keeps the registered work area and the folder. Clearing fs_type makes
// validate reject the open handles and makes find_volume mount afresh. It also works on a volume
// that was never mounted.
void drop_mount(int vol) {
    Volume& v = g_vol[vol];
    if (v.fs)
        v.fs->fs_type = 0;
    close_fds(v);
    if (v.root_fd >= 0)
        close(v.root_fd);
    v.root_fd = -1;
    /* What was known of its folders is read again after the next mount. */
    forget_folders();
}

/* ---- drive prefix ---- */

int get_ldnumber(const TCHAR** path) {
    // Splits off the drive prefix. "1:/a" gives 1 and leaves "/a"; "a/b" has no colon, so it gives
    // volume 0 with the path unchanged; "12:/a" and "2:/a" give -1, as only one digit below
    // _VOLUMES is accepted.
    const TCHAR* p = *path;
    if (!p)
        return -1;
    const TCHAR* tt = p;
    while ((unsigned char)*tt >= ' ' && *tt != ':')
        tt++;
    if (*tt != ':')
        return 0;
    if (tt == p + 1 && p[0] >= '0' && p[0] < '0' + _VOLUMES) {
        *path = tt + 1;
        return p[0] - '0';
    }
    return -1;
}

/* ---- medium ---- */

FRESULT read_sector(BYTE pdrv, DWORD sector, uint8_t* buf) {
    return disk_read(pdrv, buf, sector, 1) == RES_OK ? FR_OK : FR_DISK_ERR;
}

/* Where the volume lies on the medium: its first sector and its size. */
FRESULT locate_volume(int vol, FATFS* fs, DWORD* base, DWORD* size, BootRecord* record) {
    // The window serves for both reads, so the partition entries are copied out before the boot
    // record overwrites the table.
    uint8_t* buf = fs->win;
    BYTE pdrv = VolToPart[vol].pd;
    BYTE part = VolToPart[vol].pt;
    FRESULT res = read_sector(pdrv, 0, buf);
    if (res != FR_OK)
        return res;
    // A volume mapped to partition 0 may start right at sector 0 without a partition table. If no
    // boot record is there, the sector is tried as a partition table and its first entry is used.
    if (part == 0 && boot_record_parse(buf, record)) {
        *base = 0;
        *size = record->volsize;
        return FR_OK;
    }
    PartitionEntry entries[4];
    if (!mbr_parse(buf, entries))
        return FR_NO_FILESYSTEM;
    // Partition numbers count from 1 and entries from 0: partition 2 is entries[1].
    int idx = part == 0 ? 0 : part - 1;
    if (idx > 3 || entries[idx].count == 0)
        return FR_NO_FILESYSTEM;
    *base = entries[idx].start;
    *size = entries[idx].count;
    res = read_sector(pdrv, *base, buf);
    if (res != FR_OK)
        return res;
    if (!boot_record_parse(buf, record))
        return FR_NO_FILESYSTEM;
    return FR_OK;
}

/* The one question every file operation puts to the medium, as the library's own reads of the
 * volume's tables would: the disk driver's status, then the volume's first sector from the
 * card. A card gone or failing since the mount fails the operation here (the driver then marks
 * it not ready for the next ones), whatever the host folders still hold. */
FRESULT medium_check(FATFS* fs) {
    // Each check overwrites the window, so nothing may be kept in fs->win from one operation to
    // the next.
    if (disk_status(fs->drv) & STA_NOINIT)
        return FR_NOT_READY;
    return read_sector(fs->drv, fs->volbase, fs->win); /* the window: DMA reaches it */
}

/* Checks the volume of path and mounts it when needed, as every call does. */
FRESULT find_volume(const TCHAR** path, FATFS** rfs, BYTE wmode) {
    *rfs = nullptr;
    int vol = get_ldnumber(path);
    if (vol < 0)
        return FR_INVALID_DRIVE;
    Volume& v = g_vol[vol];
    FATFS* fs = v.fs;
    if (!fs)
        return FR_NOT_ENABLED;
    *rfs = fs;
    // An existing mount is kept as long as the driver reports the drive ready. Otherwise control
    // falls through to a new mount, which makes all handles opened before it stale.
    if (fs->fs_type) {
        DSTATUS stat = disk_status(fs->drv);
        if (!(stat & STA_NOINIT)) {
            if (wmode && (stat & STA_PROTECT))
                return FR_WRITE_PROTECTED;
            return medium_check(fs);
        }
    }
    drop_mount(vol);
    fs->drv = VolToPart[vol].pd;
    fs->vol = (BYTE)vol;
    DSTATUS stat = disk_initialize(fs->drv);
    if (stat & STA_NOINIT)
        return FR_NOT_READY;
    // A write attempt on a protected card stops before mounting; fs_type stays 0, so a later
    // read-only call can still mount it.
    if (wmode && (stat & STA_PROTECT))
        return FR_WRITE_PROTECTED;
    DWORD base = 0, size = 0;
    BootRecord record;
    FRESULT res = locate_volume(vol, fs, &base, &size, &record);
    if (res != FR_OK)
        return res;
    if (v.dir.empty() || !make_dirs(v.dir))
        return FR_NOT_READY;
    v.root_fd = open(v.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (v.root_fd < 0)
        return FR_NOT_READY;

    // The cluster size must be in place before the folder is counted below, because cluster_bytes
    // reads it from fs.
    fs->csize = record.csize;
    fs->n_fatent = record.n_fatent;
    fs->n_fats = record.n_fats;
    fs->volbase = base;
    fs->volsize = size;
    v.record = record;
    uint64_t used = 0;
    // The folder's content is measured at each mount, so files added from outside are charged
    // here. On failure drop_mount closes the root descriptor opened above.
    if (!count_clusters_in(v.dir, cluster_bytes(fs), &used)) {
        drop_mount(vol);
        return FR_INT_ERR;
    }
    v.used = used + record.base_used;
    // Set only after every step that can fail: a nonzero fs_type is what marks the volume as
    // mounted.
    fs->fs_type = record.fs_type;
    // A fresh number for each mount. Handles copy it when opened, so those of an earlier mount no
    // longer match even though the same work area is in use again.
    fs->id = ++g_fsid;
    refresh_free(v);
    return FR_OK;
}

// Gate for calls on an open handle. Unlike find_volume it never mounts: a handle whose mount has
// ended gets FR_INVALID_OBJECT and has to be opened again.
FRESULT validate(_FDID* obj, FATFS** rfs) {
    *rfs = nullptr;
    if (!obj || !obj->fs || !obj->fs->fs_type || obj->fs->id != obj->id)
        return FR_INVALID_OBJECT;
    FATFS* fs = obj->fs;
    // Rejects a work area that f_mount has since replaced or unregistered.
    if (fs->vol >= _VOLUMES || g_vol[fs->vol].fs != fs)
        return FR_INVALID_OBJECT;
    if (disk_status(fs->drv) & STA_NOINIT)
        return FR_INVALID_OBJECT;
    *rfs = fs;
    return medium_check(fs);
}

/* An open descriptor of a folder, resolved from the volume root. */
class DirFd {
  public:
    // Closes its descriptor when it goes out of scope, which covers the early returns of the
    // callers. Copying is barred because two owners would close the same number twice; to hand the
    // descriptor on, take fd and set it to -1.
    DirFd() = default;
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    ~DirFd() {
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
};

/* Opens the folder holding parts[0..count) (count 0: the root). FR_NO_PATH when a component
   is missing or no folder. */
FRESULT open_folder(int vol, const std::vector<std::string>& parts, size_t count, DirFd* out) {
    // Works on a duplicate so that the loop can close each folder once it has stepped past it,
    // without closing the volume's own root descriptor.
    int fd = dup(g_vol[vol].root_fd);
    if (fd < 0)
        return FR_INT_ERR;
    for (size_t i = 0; i < count; i++) {
        Entry e;
        if (!find_entry(fd, parts[i], &e) || !e.is_dir) {
            close(fd);
            return FR_NO_PATH;
        }
        // Opens by the name stored on the host, since the path may spell it in other letter case.
        // O_NOFOLLOW still refuses a link put in the entry's place after the lookup.
        int next = openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        if (next < 0)
            return FR_NO_PATH;
        fd = next;
    }
    out->fd = fd;
    return FR_OK;
}

void fill_info(const Entry& e, FILINFO* fno) {
    fno->fsize = e.size;
    fno->fattrib = e.is_dir ? AM_DIR : AM_ARC;
    if (e.read_only)
        fno->fattrib |= AM_RDO;
    fno->fdate = 0;
    fno->ftime = 0;
    struct tm tm;
    // FAT dates cover 1980 to 2107, and times outside stay 0. The date packs year, month and day,
    // the time packs hour, minute and half seconds: 2024-03-15 13:45:30 UTC gives date 0x586F and
    // time 0x6DAF.
    if (gmtime_r(&e.mtime, &tm) && tm.tm_year >= 80 && tm.tm_year < 80 + 128) {
        fno->fdate = (WORD)(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
        fno->ftime = (WORD)((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    }
    fno->altname[0] = '\0';
    // Cuts the name at _MAX_LFN bytes so that it fits fname with its terminating zero.
    size_t n = std::min(e.name.size(), (size_t)_MAX_LFN);
    memcpy(fno->fname, e.name.data(), n);
    fno->fname[n] = '\0';
}

// Result of resolve. The parent folder stays open as long as this lives, so callers create, open
// or remove the entry relative to it without walking the path again.
struct Target {
    std::vector<std::string> parts;
    DirFd parent;
    bool found = false;
    Entry entry;
};

/* Resolves path (after the drive prefix) to its parent folder and, when present, its entry.
   The root itself has no entry: FR_INVALID_NAME. */
FRESULT resolve(int vol, const TCHAR* path, Target* t) {
    FRESULT res = split_path(path, &t->parts);
    if (res != FR_OK)
        return res;
    if (t->parts.empty())
        return FR_INVALID_NAME;
    res = open_folder(vol, t->parts, t->parts.size() - 1, &t->parent);
    if (res != FR_OK)
        return res;
    // A missing last component is no error here, only found = false: f_open and f_mkdir need that
    // case to create the entry, the others turn it into FR_NO_FILE.
    t->found = find_entry(t->parent.fd, t->parts.back(), &t->entry);
    return FR_OK;
}

/* Writes the volume's boot record back to the medium (label changes). */
FRESULT store_record(FATFS* fs, const BootRecord& record) {
    // Uses the window as its buffer, so `record` must not lie inside it.
    boot_record_build(fs->win, record);
    if (disk_write(fs->drv, fs->win, fs->volbase, 1) != RES_OK)
        return FR_DISK_ERR;
    if (disk_ioctl(fs->drv, CTRL_SYNC, nullptr) != RES_OK)
        return FR_DISK_ERR;
    return FR_OK;
}

FRESULT sync_file(FIL* fp, FATFS* fs) {
    // A handle that changed nothing costs no card access. The flag is cleared only after the
    // driver has confirmed, so a failed sync is tried again by the next one.
    if (!(fp->flag & fa_modified))
        return FR_OK;
    if (disk_ioctl(fs->drv, CTRL_SYNC, nullptr) != RES_OK)
        return FR_DISK_ERR;
    fp->flag &= (BYTE)~fa_modified;
    return FR_OK;
}

/* The file's size on the host: another handle on the same file may have changed it, and the
   cluster count follows the file, not the handle. */
uint64_t host_size(const FIL* fp) {
    struct stat st;
    // If the host cannot tell, the size known to the handle stands in.
    return fstat(fp->host_fd, &st) == 0 ? (uint64_t)st.st_size : fp->obj.objsize;
}

void account(FATFS* fs, uint64_t old_size, uint64_t new_size) {
    Volume& v = g_vol[fs->vol];
    // Adds before subtracting: `used` already contains the old clusters, so the unsigned sum does
    // not pass below zero when a file shrinks. With 4096-byte clusters, growing from 5000 to 9000
    // bytes goes from 2 to 3 clusters and adds one.
    v.used = v.used + clusters_of(fs, new_size) - clusters_of(fs, old_size);
    refresh_free(v);
}

/* Sets a file's host size, keeping the cluster count of the volume. */
bool resize_file(FIL* fp, FATFS* fs, uint64_t size) {
    // Has to be read before ftruncate; afterwards the old cluster count is lost.
    uint64_t before = host_size(fp);
    if (ftruncate(fp->host_fd, (off_t)size) != 0)
        return false;
    account(fs, before, size);
    fp->obj.objsize = size;
    fp->flag |= fa_modified;
    return true;
}

/* File data of `count` bytes at `at` moved: the medium's time for the sectors it touched,
 * less the one the file's sector buffer already held, which then holds the last. */
void charge_data(FIL* fp, const FATFS* fs, uint64_t at, UINT count, bool write) {
    // Without this, an empty transfer at position 0 would wrap in the computation of `last`.
    if (!count)
        return;
    const uint64_t first = at / sector_size;
    const uint64_t last = (at + count - 1) / sector_size;
    uint64_t sectors = last - first + 1;
    // buf_sector holds the sector number plus one, so 0 means nothing is buffered. With 512-byte
    // sectors, 100 bytes at 500 touch sectors 0 and 1 and are charged as two; the next 100 bytes
    // at 600 lie in sector 1, which is buffered, and cost nothing.
    if (fp->buf_sector == first + 1)
        sectors--;
    fp->buf_sector = last + 1;
    // Called with g_lock held, so other calls into the FAT layer wait as long as the callback
    // does.
    if (g_data_time && sectors)
        g_data_time(fs->drv, (DWORD)std::min<uint64_t>(sectors, 0xFFFFFFFFu), write);
}

/* The largest end a file may grow to with the clusters left. */
uint64_t growth_limit(const FIL* fp, const FATFS* fs) {
    // Unused room in the file's last cluster counts as available. With 4096-byte clusters, a
    // 5000-byte file holds two, and with three more free it may grow to 5 * 4096 = 20480 bytes.
    uint64_t allocated = clusters_of(fs, std::max(host_size(fp), fp->obj.objsize));
    return (allocated + fs->free_clst) * cluster_bytes(fs);
}

} // namespace

/* ---- files ---- */

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if (!fp)
        return FR_INVALID_OBJECT;
    std::lock_guard<std::mutex> lock(g_lock);
    // Reset first, so that a failed open leaves a handle that validate refuses.
    fp->obj.fs = nullptr;
    fp->obj.id = 0;
    fp->obj.objsize = 0;
    fp->flag = 0;
    fp->err = 0;
    fp->fptr = 0;
    fp->host_fd = -1;
    fp->buf_sector = 0;
    // Drops bits that are no open mode, so that a caller cannot set internal flags.
    mode &= FA_READ | FA_WRITE | FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS | fa_seekend;
    FATFS* fs;
    // Any mode beyond plain reading, creation included, needs a card that is not write protected.
    FRESULT res = find_volume(&path, &fs, (BYTE)(mode & ~FA_READ));
    if (res != FR_OK)
        return res;
    Target t;
    res = resolve(fs->vol, path, &t);
    if (res != FR_OK)
        return res;

    bool truncate = false;
    bool created = false;
    // An existing file keeps its host spelling, a new one takes the spelling of the path.
    std::string host_name = t.found ? t.entry.name : t.parts.back();
    // The creating modes differ only for a file that exists: FA_CREATE_NEW refuses it,
    // FA_CREATE_ALWAYS empties it and FA_OPEN_ALWAYS opens it as it is. A folder or read-only file
    // is denied in all three.
    if (mode & (FA_CREATE_ALWAYS | FA_OPEN_ALWAYS | FA_CREATE_NEW)) {
        if (!t.found) {
            // O_EXCL makes creation fail when the host already has something under this name that
            // find_entry does not show, instead of opening it.
            int fd = openat(
                t.parent.fd,
                host_name.c_str(),
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0644
            );
            /* A host name taken by something this layer does not show (a link, a device). */
            if (fd < 0)
                return errno == EEXIST ? FR_DENIED : FR_DISK_ERR;
            // Closed at once and opened again below, so new and existing files pass the same
            // checks. An empty file holds no cluster, so the volume's count stays as it is.
            close(fd);
            index_add(t.parent.fd, host_name);
            created = true;
        } else if (t.entry.is_dir || t.entry.read_only) {
            return FR_DENIED;
        } else if (mode & FA_CREATE_NEW) {
            return FR_EXIST;
        } else if (mode & FA_CREATE_ALWAYS) {
            truncate = true;
        }
    } else {
        if (!t.found || t.entry.is_dir)
            return FR_NO_FILE;
        if ((mode & FA_WRITE) && t.entry.read_only)
            return FR_DENIED;
    }

    // Emptying a file needs a writable descriptor even when the handle was opened without
    // FA_WRITE; what the caller may do is decided by fp->flag, not by the descriptor.
    int flags = ((mode & FA_WRITE) || created || truncate) ? O_RDWR : O_RDONLY;
    // O_NONBLOCK keeps the open from hanging, with the lock held, should the name now belong to a
    // pipe. It is taken off again once the descriptor proves to be a regular file.
    int fd = openat(t.parent.fd, host_name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return FR_DENIED;
    struct stat st;
    // Checks the opened descriptor rather than the earlier lookup. Writing to a file with several
    // hard links is denied, because the change would also show under its other names.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ((flags & O_RDWR) && st.st_nlink > 1)) {
        close(fd);
        return FR_DENIED;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Volume& v = g_vol[fs->vol];
    // Registered so that drop_mount can close it if the volume goes away while the file is open.
    v.fds.insert(fd);
    fp->host_fd = fd;
    fp->obj.fs = fs;
    fp->obj.id = fs->id;
    fp->obj.attr = t.found && t.entry.read_only ? AM_RDO : 0;
    fp->obj.objsize = (uint64_t)st.st_size;
    fp->flag = mode & (FA_READ | FA_WRITE);
    // Has to come after host_fd and the object fields are set, since resize_file works through the
    // handle and gives the old clusters back to the volume.
    if (truncate && !resize_file(fp, fs, 0))
        res = FR_DISK_ERR;
    // A new file counts as modified even if nothing is written, so closing it still syncs the
    // card.
    if (created)
        fp->flag |= fa_modified;
    if (res == FR_OK && (mode & fa_seekend))
        fp->fptr = fp->obj.objsize;
    if (res != FR_OK) {
        v.fds.erase(fd);
        close(fd);
        fp->obj.fs = nullptr;
        fp->host_fd = -1;
    }
    return res;
}

FRESULT f_close(FIL* fp) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK)
        return res;
    // A failed sync is reported, but the handle is closed all the same; the caller cannot retry on
    // it.
    res = sync_file(fp, fs);
    // Taken off the list before closing: the host may hand out the same number again, and
    // drop_mount would then close a stranger's descriptor.
    g_vol[fs->vol].fds.erase(fp->host_fd);
    close(fp->host_fd);
    fp->host_fd = -1;
    fp->obj.fs = nullptr;
    return res;
}

/* The checks a read and a write share: a valid handle without a pending error, opened for
 * `access`, with somewhere to put the count. The count starts at 0. */
static FRESULT
begin_transfer(FIL* fp, BYTE access, const void* buff, UINT n, UINT* count, FATFS** fs) {
    if (count)
        *count = 0;
    FRESULT res = validate(fp ? &fp->obj : nullptr, fs);
    if (res != FR_OK)
        return res;
    // An I/O error sticks to the handle: reads, writes, seeks and truncation return it until the
    // file is opened again.
    if (fp->err)
        return (FRESULT)fp->err;
    if (!(fp->flag & access))
        return FR_DENIED;
    // A null buffer is accepted only for a transfer of zero bytes.
    if (!count || (!buff && n))
        return FR_INVALID_PARAMETER;
    return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = begin_transfer(fp, FA_READ, buff, btr, br, &fs);
    if (res != FR_OK)
        return res;
    // Reading ends at the size this handle knows; data appended through another handle after the
    // open is not seen.
    uint64_t remain = fp->obj.objsize - fp->fptr;
    if (btr > remain)
        btr = (UINT)remain;
    UINT done = 0;
    while (done < btr) {
        // The offset is passed explicitly, so the host's own file position plays no part and fptr
        // alone decides. Short reads go round the loop again.
        ssize_t n = pread(fp->host_fd, (BYTE*)buff + done, btr - done, (off_t)(fp->fptr + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fp->err = FR_DISK_ERR;
            res = FR_DISK_ERR;
            break;
        }
        if (n == 0)
            break; /* shortened from outside */
        done += (UINT)n;
    }
    // Runs after an error as well: the bytes that did arrive are charged, counted in *br and
    // skipped by the position.
    charge_data(fp, fs, fp->fptr, done, false);
    fp->fptr += done;
    *br = done;
    return res;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = begin_transfer(fp, FA_WRITE, buff, btw, bw, &fs);
    if (res != FR_OK)
        return res;
    if (fs->fs_type != FS_EXFAT && fp->fptr + btw > 0xFFFFFFFFull) {
        // At position 0xFFFFFFF0 a request for 100 bytes is cut to 15.
        btw = (UINT)(0xFFFFFFFFull - fp->fptr); /* FAT files stop below 4 GiB */
    }
    /* A full volume takes what fits into the clusters left: a short write. */
    uint64_t limit = growth_limit(fp, fs);
    // With a limit of 20480 and the position at 20000, a request for 1000 bytes is cut to 480. The
    // call still returns FR_OK, so callers must compare *bw with what they asked for.
    if (fp->fptr + btw > limit)
        btw = limit > fp->fptr ? (UINT)(limit - fp->fptr) : 0;
    // Taken before the loop, as the basis for the cluster count after it.
    uint64_t size_before = host_size(fp);
    UINT done = 0;
    while (done < btw) {
        ssize_t n =
            pwrite(fp->host_fd, (const BYTE*)buff + done, btw - done, (off_t)(fp->fptr + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as a failure too, or the loop would never end.
        if (n <= 0) {
            fp->err = FR_DISK_ERR;
            res = FR_DISK_ERR;
            break;
        }
        done += (UINT)n;
    }
    charge_data(fp, fs, fp->fptr, done, true);
    fp->fptr += done;
    if (done)
        fp->flag |= fa_modified;
    // Measures the file again instead of adding `done`: overwriting existing data does not
    // lengthen the file and must not use up clusters. This also covers a write that failed part
    // way.
    if (done)
        account(fs, size_before, host_size(fp));
    if (fp->fptr > fp->obj.objsize)
        fp->obj.objsize = fp->fptr;
    *bw = done;
    return res;
}

FRESULT f_lseek(FIL* fp, FSIZE_t ofs) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK)
        return res;
    if (fp->err)
        return (FRESULT)fp->err;
    // The same ceiling as in f_write for volumes that are not exFAT.
    if (fs->fs_type != FS_EXFAT && ofs > 0xFFFFFFFFull)
        ofs = 0xFFFFFFFFull;
    if (ofs > fp->obj.objsize) {
        if (!(fp->flag & FA_WRITE)) {
            ofs = fp->obj.objsize; /* a file open for reading stops at its end */
        } else {
            /* Seeking past the end of a writable file extends it, as far as clusters last. */
            uint64_t limit = growth_limit(fp, fs);
            if (ofs > limit)
                ofs = limit;
            // With no room left the position ends at the limit and the call returns FR_OK, so a
            // caller reserving space has to check fptr afterwards.
            if (ofs > fp->obj.objsize && !resize_file(fp, fs, ofs)) {
                fp->err = FR_DISK_ERR;
                return FR_DISK_ERR;
            }
        }
    }
    fp->fptr = ofs;
    return FR_OK;
}

FRESULT f_truncate(FIL* fp) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK)
        return res;
    if (fp->err)
        return (FRESULT)fp->err;
    if (!(fp->flag & FA_WRITE))
        return FR_DENIED;
    // Cuts the file at the current position; at the end of the file there is nothing to do and the
    // handle is not marked modified.
    if (fp->fptr < fp->obj.objsize && !resize_file(fp, fs, fp->fptr)) {
        fp->err = FR_DISK_ERR;
        return FR_DISK_ERR;
    }
    return FR_OK;
}

FRESULT f_sync(FIL* fp) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = validate(fp ? &fp->obj : nullptr, &fs);
    if (res != FR_OK)
        return res;
    return sync_file(fp, fs);
}

/* ---- folders ---- */

FRESULT f_opendir(DIR* dp, const TCHAR* path) {
    if (!dp)
        return FR_INVALID_OBJECT;
    std::lock_guard<std::mutex> lock(g_lock);
    dp->obj.fs = nullptr;
    dp->host_fd = -1;
    dp->host_cache = nullptr;
    dp->dptr = 0;
    dp->last_seq = 0;
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, 0);
    if (res != FR_OK)
        return res;
    std::vector<std::string> parts;
    res = split_path(path, &parts);
    if (res != FR_OK)
        return res;
    DirFd folder;
    // Passes all components, not all but the last, so the root folder can be opened as well;
    // resolve would refuse it.
    res = open_folder(fs->vol, parts, parts.size(), &folder);
    if (res != FR_OK)
        return res;
    // The descriptor moves from `folder` to the handle and the volume's list. Setting folder.fd to
    // -1 below keeps the destructor from closing it.
    g_vol[fs->vol].fds.insert(folder.fd);
    dp->host_fd = folder.fd;
    folder.fd = -1;
    ListCache* cache = list_cache_new();
    g_vol[fs->vol].caches.insert(cache);
    dp->host_cache = cache;
    dp->obj.fs = fs;
    dp->obj.id = fs->id;
    dp->obj.attr = AM_DIR;
    return FR_OK;
}

FRESULT f_closedir(DIR* dp) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = validate(dp ? &dp->obj : nullptr, &fs);
    if (res != FR_OK)
        return res;
    g_vol[fs->vol].fds.erase(dp->host_fd);
    close(dp->host_fd);
    dp->host_fd = -1;
    ListCache* cache = (ListCache*)dp->host_cache;
    // As with the descriptor, the cache leaves the volume's list before it is freed, otherwise
    // drop_mount would free it a second time.
    g_vol[fs->vol].caches.erase(cache);
    list_cache_free(cache);
    dp->host_cache = nullptr;
    dp->obj.fs = nullptr;
    return FR_OK;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = validate(dp ? &dp->obj : nullptr, &fs);
    if (res != FR_OK)
        return res;
    // A null fno rewinds: the next read starts again at the first entry.
    if (!fno) {
        dp->dptr = 0;
        dp->last_seq = 0;
        return FR_OK;
    }
    /* The next entry by creation number, so removing entries while reading skips none. */
    Entry e;
    int found = next_entry(dp->host_fd, dp->last_seq, &e, (ListCache*)dp->host_cache);
    if (found < 0)
        return FR_DISK_ERR;
    if (found) {
        fill_info(e, fno);
        dp->last_seq = e.seq;
        dp->dptr++;
        return FR_OK;
    }
    // The end of the folder is no error: FR_OK with an empty name tells the caller to stop.
    fno->fname[0] = '\0';
    fno->altname[0] = '\0';
    fno->fsize = 0;
    fno->fattrib = 0;
    return FR_OK;
}

FRESULT f_mkdir(const TCHAR* path) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, 1);
    if (res != FR_OK)
        return res;
    Target t;
    res = resolve(fs->vol, path, &t);
    if (res != FR_OK)
        return res;
    if (t.found)
        return FR_EXIST;
    // A folder takes one cluster, unlike an empty file, so it cannot be made on a full volume.
    if (fs->free_clst == 0)
        return FR_DENIED;
    if (mkdirat(t.parent.fd, t.parts.back().c_str(), 0755) != 0) {
        return errno == EEXIST ? FR_DENIED : FR_DISK_ERR;
    }
    // Entered in the parent's index only once the host folder exists, so a failed mkdirat leaves
    // no trace there.
    index_add(t.parent.fd, t.parts.back());
    Volume& v = g_vol[fs->vol];
    v.used += 1;
    refresh_free(v);
    return FR_OK;
}

FRESULT f_unlink(const TCHAR* path) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, 1);
    if (res != FR_OK)
        return res;
    Target t;
    res = resolve(fs->vol, path, &t);
    if (res != FR_OK)
        return res;
    if (!t.found)
        return FR_NO_FILE;
    if (t.entry.read_only)
        return FR_DENIED;
    Volume& v = g_vol[fs->vol];
    if (t.entry.is_dir) {
        int fd = openat(
            t.parent.fd, t.entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
        );
        if (fd < 0)
            return FR_DENIED;
        /* Anything left inside, shown or not, keeps the folder. */
        bool empty = dir_is_empty(fd);
        // The index file lies inside the folder, and the host removes only empty folders, so it
        // has to go first.
        if (empty)
            remove_index(fd);
        close(fd);
        if (!empty)
            return FR_DENIED;
        if (unlinkat(t.parent.fd, t.entry.name.c_str(), AT_REMOVEDIR) != 0)
            return FR_DENIED;
        // Gives back the one cluster f_mkdir charged. The minimum keeps the unsigned count from
        // wrapping below zero.
        v.used -= std::min<uint64_t>(v.used, 1);
    } else {
        if (unlinkat(t.parent.fd, t.entry.name.c_str(), 0) != 0)
            return FR_DENIED;
        // Uses the size found by the lookup, since the file is already gone.
        v.used -= std::min<uint64_t>(v.used, clusters_of(fs, t.entry.size));
    }
    refresh_free(v);
    // Follows the removal, so an entry that could not be deleted keeps its place in the creation
    // order.
    index_remove(t.parent.fd, t.entry.name);
    return FR_OK;
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, 0);
    if (res != FR_OK)
        return res;
    Target t;
    res = resolve(fs->vol, path, &t);
    if (res != FR_OK)
        return res;
    if (!t.found)
        return FR_NO_FILE;
    // A null fno is allowed and merely asks whether the entry exists.
    if (fno)
        fill_info(t.entry, fno);
    return FR_OK;
}

/* ---- volumes ---- */

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, 0);
    if (res != FR_OK)
        return res;
    // A count of clusters; callers need csize from the work area returned below to turn it into
    // sectors.
    if (nclst)
        *nclst = fs->free_clst;
    if (fatfs)
        *fatfs = fs;
    return FR_OK;
}

FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    FRESULT res = find_volume(&path, &fs, 0);
    if (res != FR_OK)
        return res;
    // Answers from the record read at mount, kept current by f_setlabel. The caller's buffer needs
    // room for 11 characters and the terminating zero.
    const BootRecord& record = g_vol[fs->vol].record;
    if (label)
        strcpy(label, record.label);
    if (vsn)
        *vsn = record.vsn;
    return FR_OK;
}

FRESULT f_setlabel(const TCHAR* label) {
    std::lock_guard<std::mutex> lock(g_lock);
    FATFS* fs;
    // find_volume moves `text` past a drive prefix, so "1:DATA" labels volume 1 with "DATA".
    const TCHAR* text = label;
    FRESULT res = find_volume(&text, &fs, 1);
    if (res != FR_OK)
        return res;
    std::string name(text);
    // Trailing spaces do not count towards the 11 bytes, and a name made only of spaces clears the
    // label.
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    if (name.size() > 11)
        return FR_INVALID_NAME;
    /* FAT labels are stored in capitals with a narrower character set; exFAT keeps case. */
    const char* bad = fs->fs_type == FS_EXFAT ? "\"*:<>?|\x7F" : "\"*+,.:;<=>?[]|\x7F";
    for (char& c : name) {
        if ((unsigned char)c < ' ' || strchr(bad, c))
            return FR_INVALID_NAME;
        if (fs->fs_type != FS_EXFAT)
            c = (char)oem_upper((unsigned char)c);
    }
    // The change is made on a copy that replaces the volume's record only after the card has taken
    // it, so a failed write leaves the old label in force.
    BootRecord record = g_vol[fs->vol].record;
    memset(record.label, 0, sizeof(record.label));
    memcpy(record.label, name.data(), name.size());
    res = store_record(fs, record);
    if (res == FR_OK)
        g_vol[fs->vol].record = record;
    return res;
}

FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    std::lock_guard<std::mutex> lock(g_lock);
    // A copy, because find_volume below needs the path with its drive prefix still in place.
    const TCHAR* rp = path;
    int vol = get_ldnumber(&rp);
    if (vol < 0)
        return FR_INVALID_DRIVE;
    // Comes before the new work area is registered, so that the old one is marked unmounted and
    // its files are closed. A null fs stops there and leaves the volume unregistered.
    drop_mount(vol);
    g_vol[vol].fs = fs;
    if (!fs)
        return FR_OK;
    fs->fs_type = 0;
    fs->vol = (BYTE)vol;
    fs->drv = VolToPart[vol].pd;
    // Without opt 1 the medium is not touched and FR_OK says nothing about it; the first call that
    // uses the volume mounts it and reports any trouble.
    if (opt != 1)
        return FR_OK;
    FATFS* mounted;
    return find_volume(&path, &mounted, 0);
}

FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len) {
    std::lock_guard<std::mutex> lock(g_lock);
    int vol = get_ldnumber(&path);
    if (vol < 0)
        return FR_INVALID_DRIVE;
    drop_mount(vol); /* handles of the old file system go stale */
    BYTE pdrv = VolToPart[vol].pd;
    BYTE part = VolToPart[vol].pt;
    DSTATUS stat = disk_initialize(pdrv);
    if (stat & STA_NOINIT)
        return FR_NOT_READY;
    if (stat & STA_PROTECT)
        return FR_WRITE_PROTECTED;
    // The work area must hold at least one sector; it buffers the partition table and the boot
    // record in turn.
    if (!work || len < sector_size)
        return FR_MKFS_ABORTED;
    BYTE* buf = (BYTE*)work;

    DWORD b_vol = 0, sz_vol = 0;
    PartitionEntry entries[4];
    // A volume mapped to a partition needs an existing table entry with a size, so f_fdisk has to
    // come first. Partition 0 means the whole disk from sector 0.
    if (part) {
        if (read_sector(pdrv, 0, buf) != FR_OK)
            return FR_DISK_ERR;
        if (!mbr_parse(buf, entries) || part > 4 || entries[part - 1].count == 0) {
            return FR_MKFS_ABORTED;
        }
        b_vol = entries[part - 1].start;
        sz_vol = entries[part - 1].count;
    } else if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &sz_vol) != RES_OK) {
        return FR_DISK_ERR;
    }
    BootRecord record;
    // Settles type and layout before anything is erased: an impossible request leaves folder and
    // card as they were.
    FRESULT res = plan_format(sz_vol, opt, au, &record);
    if (res != FR_OK)
        return res;
    // The counter gives two formats within the same second different serial numbers.
    record.vsn = (uint32_t)time(nullptr) ^ (++g_vsn_counter * 0x9E3779B9u);

    Volume& v = g_vol[vol];
    if (v.dir.empty() || !make_dirs(v.dir))
        return FR_NOT_READY;
    // Deletes the files of the volume, since their data lives in the host folder and not in the
    // card's blocks. From here on a failure no longer leaves the old content intact.
    if (!wipe_folder(v.dir))
        return FR_INT_ERR;

    boot_record_build(buf, record);
    if (disk_write(pdrv, buf, b_vol, 1) != RES_OK)
        return FR_DISK_ERR;
    if (part) { /* the partition's system id follows the new type */
        // Read again because the buffer now holds the boot record. The other entries are parsed
        // and written back with the changed one.
        if (read_sector(pdrv, 0, buf) != FR_OK)
            return FR_DISK_ERR;
        mbr_parse(buf, entries);
        // Indexed by fs_type, so the order has to match the FS_ constants. A FAT16 partition of
        // 0x20000 sectors gets 0x06, one of 0x8000 sectors gets 0x04.
        static const uint8_t sys_id[] = {0, 0x01, 0x06, 0x0C, 0x07};
        entries[part - 1].type = sys_id[record.fs_type];
        if (record.fs_type == FS_FAT16 && sz_vol < 0x10000)
            entries[part - 1].type = 0x04;
        mbr_build(buf, entries);
        if (disk_write(pdrv, buf, 0, 1) != RES_OK)
            return FR_DISK_ERR;
    }
    if (disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK)
        return FR_DISK_ERR;
    return FR_OK;
}

FRESULT f_fdisk(BYTE pdrv, const DWORD* szt, void* work) {
    std::lock_guard<std::mutex> lock(g_lock);
    DSTATUS stat = disk_initialize(pdrv);
    if (stat & STA_NOINIT)
        return FR_NOT_READY;
    if (stat & STA_PROTECT)
        return FR_WRITE_PROTECTED;
    if (!szt || !work)
        return FR_INVALID_PARAMETER;
    DWORD sz_disk = 0;
    if (disk_ioctl(pdrv, GET_SECTOR_COUNT, &sz_disk) != RES_OK)
        return FR_DISK_ERR;
    constexpr DWORD first = 63; /* first track kept free */
    if (sz_disk <= first)
        return FR_MKFS_ABORTED;
    PartitionEntry entries[4] = {};
    DWORD start = first;
    // Values up to 100 are percentages of the disk, larger ones are sectors, and a zero ends the
    // list. On 1000000 sectors, {50, 50, 0} gives 500000 sectors from 63 and then, cut at the end
    // of the disk, 499937 from 500063.
    for (int i = 0; i < 4 && szt[i] && start < sz_disk; i++) {
        // Computed in 64 bits, as sectors times percentage can exceed 32 bits on a large disk.
        uint64_t size = szt[i] <= 100 ? (uint64_t)sz_disk * szt[i] / 100 : szt[i];
        if (start + size > sz_disk)
            size = sz_disk - start; /* the last one ends with the disk */
        entries[i] = {0x07, start, (uint32_t)size};
        start += (DWORD)size;
    }
    mbr_build((BYTE*)work, entries);
    if (disk_write(pdrv, (const BYTE*)work, 0, 1) != RES_OK)
        return FR_DISK_ERR;
    if (disk_ioctl(pdrv, CTRL_SYNC, nullptr) != RES_OK)
        return FR_DISK_ERR;
    return FR_OK;
}

/* ---- host controls ---- */

void ff_host_set_data_time(FfHostDataTime charge) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Null switches the charging off.
    g_data_time = charge;
}

void ff_host_set_volume_dir(BYTE vol, const char* dir) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (vol >= _VOLUMES)
        return;
    // Descriptors and counts belong to the old folder, so the mount ends here. The work area stays
    // registered, and the next path call mounts from the new folder.
    drop_mount(vol);
    g_vol[vol].dir = dir ? dir : "";
}

// Defined in diskio.cpp. With C linkage the linker does not compare parameters, so both
// declarations must be kept alike.
extern "C" void ff_diskio_reset(void);

void ff_host_reset(void) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (int vol = 0; vol < _VOLUMES; vol++) {
        drop_mount(vol);
        g_vol[vol].fs = nullptr;
        g_vol[vol].dir.clear();
    }
    g_data_time = nullptr;
    // Takes the link table's lock while g_lock is held, the same order as when a disk driver links
    // up nothing of its own; code holding the link lock must not call into this layer.
    ff_diskio_reset();
}
