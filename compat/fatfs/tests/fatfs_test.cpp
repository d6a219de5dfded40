/*
 * Checks the FatFs calls against a fake disk and the host folders behind the two volumes. Each
 * test starts from the fixture's freshly formatted exFAT volumes, acts through the f_ calls, and
 * then looks at result codes, listings, free clusters, raw sectors or host files. Several tests
 * mount again to show that a result was kept and not merely remembered by the mounted object.
 * Tests that need another state of the medium change the flags or sectors of the shared disk
 * directly.
 */
#include "fatfs_fixture.h"

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Reads the partition table that SetUp wrote into sector 0. Entries are 16 bytes long from offset
// 446, so the second begins at 462 and the third at 478; within an entry the type is at 4, the
// first sector at 8 and the size at 12.
TEST_F(FatFsTest, PartitionTableAndFormat) {
    auto& mbr = disk.sectors[0];
    // Little-endian load. Each byte is widened to DWORD before the shift, as a high byte shifted
    // by 24 would not fit a signed int.
    auto ld32 = [&](int off) {
        return (DWORD)mbr[off] | (DWORD)mbr[off + 1] << 8 | (DWORD)mbr[off + 2] << 16 |
               (DWORD)mbr[off + 3] << 24;
    };
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    EXPECT_EQ(ld32(446 + 8), 63u);
    EXPECT_EQ(ld32(446 + 12), bkp_sectors);
    // The first partition starts at 63, so the second starts at 524351.
    EXPECT_EQ(ld32(462 + 8), 63u + bkp_sectors);
    // The disk has 544768 sectors, which leaves 20417 for the second partition: 63 fewer than the
    // 20480 asked for.
    EXPECT_EQ(ld32(462 + 12), disk.sector_count - 63 - bkp_sectors); /* clipped at the end */
    EXPECT_EQ(mbr[446 + 4], 0x07);
    EXPECT_EQ(mbr[478 + 12], 0);

    EXPECT_EQ(fs0.fs_type, FS_EXFAT);
    EXPECT_EQ(fs1.fs_type, FS_EXFAT);
    // n_fatent counts two reserved entries besides the real clusters. The data area must be
    // smaller than the partition, yet fill over nine tenths of it.
    uint64_t total = (uint64_t)(fs0.n_fatent - 2) * fs0.csize * 512;
    EXPECT_LT(total, (uint64_t)bkp_sectors * 512);
    EXPECT_GT(total, (uint64_t)bkp_sectors * 512 * 9 / 10);
    // An empty exFAT volume already uses some clusters for its own structures.
    EXPECT_LT(free_clusters("0:/"), fs0.n_fatent - 2);
}

// The same table that took sector counts in SetUp takes 50 as a percentage here. Half of 544768 is
// 272384, so volume 0 covers that many sectors from 63, and volume 1 starts at 272447 with the
// 272321 that are left.
TEST_F(FatFsTest, PartitionSizesInPercentAndWholeDiskVolumes) {
    DWORD halves[4] = {50, 50, 0, 0};
    ASSERT_EQ(f_fdisk(0, halves, work), FR_OK);
    ASSERT_EQ(f_mkfs("0:/", FM_ANY, 0, work, work_size), FR_OK);
    ASSERT_EQ(f_mount(&fs0, "0:/", 1), FR_OK);
    EXPECT_EQ(fs0.volbase, 63u);
    EXPECT_EQ(fs0.volsize, disk.sector_count / 2);
    EXPECT_EQ(f_mkfs("1:/", FM_ANY, 0, work, work_size), FR_OK);
    ASSERT_EQ(f_mount(&fs1, "1:/", 1), FR_OK);
    EXPECT_EQ(fs1.volbase, 63u + disk.sector_count / 2);
    EXPECT_EQ(fs1.volsize, disk.sector_count - 63 - disk.sector_count / 2);

    /* a volume on no partition spans the whole disk, in place of the partition table */
    PARTITION saved = VolToPart[1];
    // VolToPart is global, so the old entry has to be put back for later tests. The checks up to
    // there are EXPECTs, which carry on after a failure and so still reach the restore.
    VolToPart[1] = {0, 0};
    EXPECT_EQ(f_mkfs("1:/", FM_ANY, 0, work, work_size), FR_OK);
    EXPECT_EQ(f_mount(&fs1, "1:/", 1), FR_OK);
    EXPECT_EQ(fs1.volbase, 0u);
    EXPECT_EQ(fs1.volsize, disk.sector_count);
    // Formatting the whole disk replaced the partition table, so volume 0 can no longer be found.
    EXPECT_EQ(f_mount(&fs0, "0:/", 1), FR_NO_FILESYSTEM);
    VolToPart[1] = saved;
}

// With FM_ANY the size decides: both the 256 MiB and the 10 MiB volume become FAT16. A type asked
// for by name is used, or the format fails if the volume cannot hold it.
TEST_F(FatFsTest, FormatTypeFollowsVolumeSize) {
    struct Case {
        BYTE opt;
        BYTE fs_type;
    } cases[] = {
        {FM_ANY, FS_FAT16}, {FM_FAT32, FS_FAT32}, {FM_EXFAT, FS_EXFAT}, {FM_FAT, FS_FAT16}};
    for (const Case& c : cases) {
        ASSERT_EQ(f_mkfs("0:/", c.opt, 0, work, work_size), FR_OK);
        // fs_type is filled in by the mount, so each format needs one before the check.
        ASSERT_EQ(f_mount(&fs0, "0:/", 1), FR_OK);
        EXPECT_EQ(fs0.fs_type, c.fs_type) << (int)c.opt;
    }
    /* the 10 MiB volume is too small for FAT32 */
    EXPECT_EQ(f_mkfs("1:/", FM_FAT32, 0, work, work_size), FR_MKFS_ABORTED);
    EXPECT_EQ(f_mkfs("1:/", FM_ANY, 0, work, work_size), FR_OK);
    ASSERT_EQ(f_mount(&fs1, "1:/", 1), FR_OK);
    EXPECT_EQ(fs1.fs_type, FS_FAT16);
    // A work buffer of 100 bytes cannot hold even one sector.
    EXPECT_EQ(f_mkfs("1:/", FM_ANY, 0, work, 100), FR_MKFS_ABORTED);
}

// Lookups ignore case, but the spelling used at creation is what listings, f_stat and the host
// folder show.
TEST_F(FatFsTest, NamesAreCaseInsensitiveAndCasePreserving) {
    put("1:/Hello.TXT", "one");
    EXPECT_EQ(get("1:/hello.txt"), "one");
    EXPECT_EQ(get("1:/HELLO.txt"), "one");
    put("1:/hello.txt", "two"); /* the same file, its name kept */
    EXPECT_EQ(list("1:/"), std::vector<std::string>{"Hello.TXT"});
    // The host folder still has the first spelling, now with the new content.
    EXPECT_EQ(read_host_file(tmp / "ext/Hello.TXT"), "two");
    EXPECT_EQ(f_mkdir("1:/Dir"), FR_OK);
    EXPECT_EQ(f_mkdir("1:/dIR"), FR_EXIST);
    put("1:/dir/\x82t\x82.txt", "accent"); /* e acute in code page 850 */
    // 0x90 is the capital of 0x82, so this asks for the file just written, through a folder name
    // in another case as well.
    EXPECT_EQ(get("1:/DIR/\x90T\x90.TXT"), "accent");
    FILINFO fi;
    EXPECT_EQ(f_stat("1:/hello.TXT", &fi), FR_OK);
    EXPECT_STREQ(fi.fname, "Hello.TXT");
    // The length of "two": the second put replaced the content of the same file.
    EXPECT_EQ(fi.fsize, 3u);
}

// Covers names made only of dots and blanks, the reserved characters, control characters and 0x7F.
// A backslash separates names like a slash, so "..\\x" is refused for its first part.
TEST_F(FatFsTest, InvalidNames) {
    const char* invalid[] = {
        "1:/.",     "1:/..",    "1:/...",   "1:/ . ",     "1:/a/../b", "1:/a/./b", "1:/a*b",
        "1:/a:b",   "1:/a?b",   "1:/a|b",   "1:/a<b",     "1:/a>b",    "1:/a\"b",  "1:/a\x01z",
        "1:/a\x1f", "1:/x\x7f", "1:/..\\x", "1:/sub\\..", "1:/\t",     "1:/a\nb",
    };
    // Creating, making a folder and looking up must refuse a bad name alike, before they touch the
    // volume.
    for (const char* path : invalid) {
        FIL f;
        EXPECT_EQ(f_open(&f, path, FA_WRITE | FA_CREATE_ALWAYS), FR_INVALID_NAME) << path;
        EXPECT_EQ(f_mkdir(path), FR_INVALID_NAME) << path;
        EXPECT_EQ(f_stat(path, nullptr), FR_INVALID_NAME) << path;
    }
    // None of the refused calls left an entry behind.
    EXPECT_EQ(list("1:/"), std::vector<std::string>{});
    /* the root itself has no entry */
    EXPECT_EQ(f_stat("1:/", nullptr), FR_INVALID_NAME);
    EXPECT_EQ(f_unlink("1:/"), FR_INVALID_NAME);
    EXPECT_EQ(f_mkdir("1:"), FR_INVALID_NAME);
    FIL f;
    // There is no volume 9, and "ab" is no volume number.
    EXPECT_EQ(f_open(&f, "9:/x", FA_READ), FR_INVALID_DRIVE);
    EXPECT_EQ(f_open(&f, "ab:/x", FA_READ), FR_INVALID_DRIVE);
}

// Trimming applies to every part of a path, not just the last: "dir.../leaf  " leads to "leaf" in
// "dir".
TEST_F(FatFsTest, TrailingDotsAndBlanksAreDropped) {
    put("1:/name. . ", "x");
    ASSERT_EQ(f_mkdir("1:/dir..."), FR_OK);
    put("1:/dir.../leaf  ", "y");
    EXPECT_EQ(list("1:/"), (std::vector<std::string>{"name", "dir/"}));
    EXPECT_EQ(get("1:/name"), "x");
    EXPECT_EQ(get("1:/dir/leaf"), "y");
    EXPECT_EQ(get("1:/ name"), "<missing>"); /* leading blanks belong to the name */
}

// A name may have 255 characters, which is also the usual limit of a host file name.
TEST_F(FatFsTest, LongNames) {
    std::string longest(255, 'n');
    put(("1:/" + longest).c_str(), "long");
    EXPECT_EQ(get(("1:/" + std::string(255, 'N')).c_str()), "long");
    FIL f;
    std::string too_long = "1:/" + std::string(256, 'n');
    EXPECT_EQ(f_open(&f, too_long.c_str(), FA_WRITE | FA_CREATE_ALWAYS), FR_INVALID_NAME);
    /* the limit counts the name as given, trailing dots included */
    EXPECT_EQ(f_open(&f, ("1:/" + longest + ".").c_str(), FA_READ), FR_INVALID_NAME);
    // 250 letters and 4 dots make 254, within the limit, so the name is looked up and simply not
    // found.
    EXPECT_EQ(get(("1:/" + longest.substr(0, 250) + "....").c_str()), "<missing>");

    // Forty levels of 201 characters come to 8042 with the prefix. That is more than the 4096
    // bytes Linux takes in one path, so the layer cannot hand the whole path to a single host
    // call.
    std::string deep = "1:";
    for (int i = 0; i < 40; i++) {
        deep += "/" + std::string(200, (char)('a' + i % 26));
        // f_mkdir makes only the last folder of a path, so the tree has to grow one level at a
        // time.
        ASSERT_EQ(f_mkdir(deep.c_str()), FR_OK) << i;
    }
    put((deep + "/leaf").c_str(), "deep");
    EXPECT_EQ(get((deep + "/LEAF").c_str()), "deep");
}

// Follows one open folder handle through removals, a rewind and a new entry, then checks the order
// again after a mount.
TEST_F(FatFsTest, ListingsInCreationOrderWithoutDotEntries) {
    put("1:/zeta", "1");
    ASSERT_EQ(f_mkdir("1:/Alpha"), FR_OK);
    put("1:/mid", "2");
    put("1:/Alpha/inner", "3");
    put("1:/beta", "4");
    // Neither the alphabet nor the kind of entry matters: the order is that of creation.
    EXPECT_EQ(list("1:/"), (std::vector<std::string>{"zeta", "Alpha/", "mid", "beta"}));
    EXPECT_EQ(list("1:/alpha"), std::vector<std::string>{"inner"});

    /* removing entries while reading skips none of the others */
    DIR d;
    ASSERT_EQ(f_opendir(&d, "1:/"), FR_OK);
    FILINFO fi;
    std::vector<std::string> seen;
    while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) {
        seen.push_back(fi.fname);
        // Folders are left alone, so Alpha is the one entry that remains for the second pass.
        if (!(fi.fattrib & AM_DIR)) {
            EXPECT_EQ(f_unlink(("1:/" + std::string(fi.fname)).c_str()), FR_OK);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"zeta", "Alpha", "mid", "beta"}));
    /* rewinding starts again; new entries come last */
    put("1:/again", "5");
    ASSERT_EQ(f_readdir(&d, nullptr), FR_OK);
    seen.clear();
    while (f_readdir(&d, &fi) == FR_OK && fi.fname[0])
        seen.push_back(fi.fname);
    // "again" was made after the handle was opened, yet the rewound handle sees it.
    EXPECT_EQ(seen, (std::vector<std::string>{"Alpha", "again"}));
    EXPECT_EQ(f_closedir(&d), FR_OK);

    /* the order survives a remount */
    ASSERT_EQ(f_mount(&fs1, "1:/", 1), FR_OK);
    EXPECT_EQ(list("1:/"), (std::vector<std::string>{"Alpha/", "again"}));
}

// A missing last name gives FR_NO_FILE and a missing folder on the way gives FR_NO_PATH, whatever
// the mode.
TEST_F(FatFsTest, OpenModes) {
    FIL f;
    UINT n;
    EXPECT_EQ(f_open(&f, "1:/missing", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_open(&f, "1:/nodir/x", FA_READ), FR_NO_PATH);
    EXPECT_EQ(f_open(&f, "1:/nodir/x", FA_WRITE | FA_CREATE_ALWAYS), FR_NO_PATH);
    put("1:/file", "0123456789");
    EXPECT_EQ(f_open(&f, "1:/file/x", FA_READ), FR_NO_PATH); /* a file is no folder */
    EXPECT_EQ(f_open(&f, "1:/file", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    ASSERT_EQ(f_mkdir("1:/dir"), FR_OK);
    // To a plain read a folder is no file, but in the modes that may create, its name is taken and
    // the answer is FR_DENIED.
    EXPECT_EQ(f_open(&f, "1:/dir", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_open(&f, "1:/dir", FA_WRITE | FA_CREATE_NEW), FR_DENIED);
    EXPECT_EQ(f_open(&f, "1:/dir", FA_WRITE | FA_OPEN_ALWAYS), FR_DENIED);

    ASSERT_EQ(f_open(&f, "1:/file", FA_WRITE | FA_OPEN_APPEND), FR_OK);
    // Append mode starts at the end, after the ten digits.
    EXPECT_EQ(f_tell(&f), 10u);
    EXPECT_EQ(f_write(&f, "ab", 2, &n), FR_OK);
    char buf[4];
    EXPECT_EQ(f_read(&f, buf, 1, &n), FR_DENIED); /* opened without read access */
    EXPECT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(get("1:/file"), "0123456789ab");

    ASSERT_EQ(f_open(&f, "1:/file", FA_READ), FR_OK);
    EXPECT_EQ(f_write(&f, "x", 1, &n), FR_DENIED);
    EXPECT_EQ(f_truncate(&f), FR_DENIED);
    EXPECT_EQ(f_close(&f), FR_OK);

    // FA_CREATE_ALWAYS empties an existing file at the open, before anything is written.
    ASSERT_EQ(f_open(&f, "1:/file", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    EXPECT_EQ(f_size(&f), 0u);
    EXPECT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(get("1:/file"), "");

    /* a create mode without write access still creates */
    ASSERT_EQ(f_open(&f, "1:/made", FA_READ | FA_OPEN_ALWAYS), FR_OK);
    EXPECT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(get("1:/made"), "");
}

// A seek past the end depends on the access: a reader stops at the end, while a writer makes the
// file longer.
TEST_F(FatFsTest, SeekReadWriteTruncate) {
    put("1:/f", "abcdef");
    FIL f;
    UINT n;
    char buf[16];
    ASSERT_EQ(f_open(&f, "1:/f", FA_READ), FR_OK);
    EXPECT_EQ(f_lseek(&f, 100), FR_OK);
    EXPECT_EQ(f_tell(&f), 6u); /* stops at the end */
    EXPECT_TRUE(f_eof(&f));
    // Reading at the end is no error; the count of 0 is the only sign.
    EXPECT_EQ(f_read(&f, buf, sizeof(buf), &n), FR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(f_lseek(&f, 2), FR_OK);
    EXPECT_EQ(f_read(&f, buf, sizeof(buf), &n), FR_OK);
    // 16 bytes were asked for, but only 4 lie between position 2 and the end.
    EXPECT_EQ(std::string(buf, n), "cdef");
    EXPECT_EQ(f_close(&f), FR_OK);

    ASSERT_EQ(f_open(&f, "1:/f", FA_READ | FA_WRITE), FR_OK);
    EXPECT_EQ(f_lseek(&f, 10), FR_OK); /* extends */
    EXPECT_EQ(f_size(&f), 10u);
    EXPECT_EQ(f_write(&f, "Z", 1, &n), FR_OK);
    // The seek made the size 10 and one byte written there makes it 11.
    EXPECT_EQ(f_size(&f), 11u);
    EXPECT_EQ(f_lseek(&f, 3), FR_OK);
    // Cuts at the current position, so bytes 0 to 2 stay and the stretch added by the seek goes.
    EXPECT_EQ(f_truncate(&f), FR_OK);
    EXPECT_EQ(f_size(&f), 3u);
    EXPECT_EQ(f_sync(&f), FR_OK);
    EXPECT_EQ(f_close(&f), FR_OK);
    EXPECT_EQ(get("1:/f"), "abc");
}

// f_unlink removes files and folders alike, but a folder must be empty first. As with files, the
// case of the name does not matter.
TEST_F(FatFsTest, UnlinkAndMkdir) {
    ASSERT_EQ(f_mkdir("1:/d"), FR_OK);
    EXPECT_EQ(f_mkdir("1:/d"), FR_EXIST);
    EXPECT_EQ(f_mkdir("1:/x/y"), FR_NO_PATH);
    put("1:/d/f", "x");
    EXPECT_EQ(f_unlink("1:/d"), FR_DENIED); /* not empty */
    EXPECT_EQ(f_unlink("1:/d/F"), FR_OK);
    EXPECT_EQ(f_unlink("1:/d/f"), FR_NO_FILE);
    EXPECT_EQ(f_unlink("1:/nope/f"), FR_NO_PATH);
    EXPECT_EQ(f_unlink("1:/D"), FR_OK);
    EXPECT_EQ(list("1:/"), std::vector<std::string>{});
}

// A full volume is not reported as an error: f_write answers FR_OK with a count below the one
// asked for, so callers must compare the counts.
TEST_F(FatFsTest, FullVolumeGivesShortWriteAndKeepsData) {
    put("1:/keep", "precious");
    // Taken after "keep" is written, so what remains is exactly what "big" can use.
    DWORD free_before = free_clusters("1:/");
    uint64_t cluster = (uint64_t)fs1.csize * 512;
    ASSERT_GT(free_before, 0u);

    FIL f;
    ASSERT_EQ(f_open(&f, "1:/big", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    std::string chunk(64 * 1024, 'B');
    uint64_t written = 0;
    UINT bw = 0;
    // Runs until a write comes back short. Should the free space be a multiple of 64 KiB, the last
    // write stores nothing and ends the loop just the same.
    do {
        ASSERT_EQ(f_write(&f, chunk.data(), (UINT)chunk.size(), &bw), FR_OK);
        written += bw;
    } while (bw == chunk.size());
    EXPECT_EQ(written, (uint64_t)free_before * cluster);
    EXPECT_EQ(free_clusters("1:/"), 0u);
    EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_OK);
    EXPECT_EQ(bw, 0u);
    /* seeking past the end cannot grow it either */
    EXPECT_EQ(f_lseek(&f, written + 10 * cluster), FR_OK);
    // The position stops at the last byte the volume could hold, not at the one asked for.
    EXPECT_EQ(f_tell(&f), written);
    EXPECT_EQ(f_close(&f), FR_OK);

    // A new folder needs a cluster of its own, and none is left.
    EXPECT_EQ(f_mkdir("1:/nospace"), FR_DENIED);
    EXPECT_EQ(get("1:/keep"), "precious");
    /* the count is kept across a remount and freed by a remove */
    ASSERT_EQ(f_mount(&fs1, "1:/", 1), FR_OK);
    EXPECT_EQ(free_clusters("1:/"), 0u);
    EXPECT_EQ(f_unlink("1:/big"), FR_OK);
    // All of the space came back, so "big" cost nothing beyond its data.
    EXPECT_EQ(free_clusters("1:/"), free_before);
}

// Free space must follow the file and not its handles: what one handle has allocated is not
// counted again when the other writes over it.
TEST_F(FatFsTest, TwoHandlesOnOneFileCountItsClustersOnce) {
    DWORD free_before = free_clusters("1:/");
    uint64_t cluster = (uint64_t)fs1.csize * 512;
    FIL a, b;
    UINT n;
    ASSERT_EQ(f_open(&a, "1:/A.TXT", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    ASSERT_EQ(f_open(&b, "1:/a.txt", FA_WRITE | FA_READ), FR_OK); /* the same file */
    std::string data(3 * cluster, 'a');
    ASSERT_EQ(f_write(&a, data.data(), (UINT)data.size(), &n), FR_OK);
    ASSERT_EQ(f_write(&b, data.data(), (UINT)data.size(), &n), FR_OK);
    // Each handle wrote three clusters, but over the same range of one file.
    EXPECT_EQ(free_clusters("1:/"), free_before - 3);
    ASSERT_EQ(f_truncate(&a), FR_OK); /* a's position is its end: nothing cut */
    ASSERT_EQ(f_lseek(&b, cluster), FR_OK);
    ASSERT_EQ(f_truncate(&b), FR_OK);
    // Handle b cut the file after its first cluster, which gives two of the three back.
    EXPECT_EQ(free_clusters("1:/"), free_before - 1);
    EXPECT_EQ(f_close(&a), FR_OK);
    EXPECT_EQ(f_close(&b), FR_OK);
    ASSERT_EQ(f_mount(&fs1, "1:/", 1), FR_OK);
    // The mount arrives at the same number, so the running count had not drifted.
    EXPECT_EQ(free_clusters("1:/"), free_before - 1);
}

// With option 0, f_mount only registers the object and succeeds even without a card. The first
// call that needs the volume does the real mount, and a failed try does not stop the next one.
TEST_F(FatFsTest, LazyMountWaitsForFirstUse) {
    disk.present = false;
    static FATFS lazy; /* sector buffers must be where the DMA reaches: not on this stack */
    EXPECT_EQ(f_mount(&lazy, "1:", 0), FR_OK);
    EXPECT_EQ(f_stat("1:/x", nullptr), FR_NOT_READY);
    disk.present = true;
    EXPECT_EQ(f_stat("1:/x", nullptr), FR_NO_FILE);
    // The object was still blank after f_mount; the f_stat that found the card filled in the type.
    EXPECT_EQ(lazy.fs_type, FS_EXFAT);
    f_mount(nullptr, "1:", 0);
}

// An open file or folder belongs to one mount of its volume. Formatting, mounting again, even with
// the same object, and unmounting each end that mount, and handles from before must then be
// refused.
TEST_F(FatFsTest, HandlesGoStaleAfterFormatUnmountAndRemount) {
    put("1:/a", "data");
    FIL f;
    DIR d;
    UINT n;
    char buf[4];
    ASSERT_EQ(f_open(&f, "1:/a", FA_READ), FR_OK);
    ASSERT_EQ(f_opendir(&d, "1:/"), FR_OK);
    ASSERT_EQ(f_mkfs("1:/", FM_ANY, 0, work, work_size), FR_OK);
    EXPECT_EQ(f_read(&f, buf, 4, &n), FR_INVALID_OBJECT);
    EXPECT_EQ(f_lseek(&f, 0), FR_INVALID_OBJECT);
    FILINFO fi;
    EXPECT_EQ(f_readdir(&d, &fi), FR_INVALID_OBJECT);
    // Closing a stale handle reports it too, so a caller may not count on FR_OK from f_close.
    EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
    EXPECT_EQ(f_closedir(&d), FR_INVALID_OBJECT);
    /* the registered object mounts the new file system by itself: empty, no label */
    EXPECT_EQ(list("1:/"), std::vector<std::string>{});
    // Starts with text in it, to show that a missing label is written as an empty string.
    char label[34] = "junk";
    EXPECT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");

    put("1:/b", "x");
    ASSERT_EQ(f_open(&f, "1:/b", FA_READ), FR_OK);
    ASSERT_EQ(f_mount(&fs1, "1:/", 1), FR_OK); /* remount */
    EXPECT_EQ(f_read(&f, buf, 1, &n), FR_INVALID_OBJECT);
    ASSERT_EQ(f_open(&f, "1:/b", FA_READ), FR_OK);
    ASSERT_EQ(f_mount(nullptr, "1:/", 0), FR_OK); /* unmount */
    EXPECT_EQ(f_read(&f, buf, 1, &n), FR_INVALID_OBJECT);
    // With no object registered, a new open fails for another reason than an old handle does.
    EXPECT_EQ(f_open(&f, "1:/b", FA_READ), FR_NOT_ENABLED);
    EXPECT_EQ(f_close(nullptr), FR_INVALID_OBJECT);
}

// The rules depend on the file system: exFAT keeps the case of a label, FAT stores capitals and
// also refuses a dot. The volume is picked by the prefix in the same string.
TEST_F(FatFsTest, Labels) {
    EXPECT_EQ(f_setlabel("1:Velmora SD"), FR_OK);
    char label[34];
    DWORD vsn = 0;
    EXPECT_EQ(f_getlabel("1:", label, &vsn), FR_OK);
    EXPECT_STREQ(label, "Velmora SD"); /* exFAT keeps case */
    EXPECT_NE(vsn, 0u);
    EXPECT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "");
    // Twelve characters, one more than a label can have.
    EXPECT_EQ(f_setlabel("1:twelve chars"), FR_INVALID_NAME);
    EXPECT_EQ(f_setlabel("1:bad*"), FR_INVALID_NAME);

    // FM_ANY turns volume 0 into FAT16, while volume 1 stays exFAT for comparison.
    ASSERT_EQ(f_mkfs("0:/", FM_ANY, 0, work, work_size), FR_OK);
    EXPECT_EQ(f_setlabel("0:Velmora SD"), FR_OK);
    EXPECT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "VELMORA SD"); /* FAT stores capitals */
    EXPECT_EQ(f_setlabel("0:a.b"), FR_INVALID_NAME);

    /* the label is on the medium: it survives a remount */
    ASSERT_EQ(f_mount(&fs0, "0:/", 1), FR_OK);
    EXPECT_EQ(f_getlabel("0:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "VELMORA SD");
    EXPECT_EQ(f_getlabel("1:", label, nullptr), FR_OK);
    EXPECT_STREQ(label, "Velmora SD");
}

// The same fault looks different to an open file and to a new call, because a new call first tries
// to mount the volume again.
TEST_F(FatFsTest, MediumStateReachesTheCallers) {
    put("1:/a", "data");
    FIL f;
    ASSERT_EQ(f_open(&f, "1:/a", FA_READ), FR_OK);

    disk.alive = false; /* a failed transfer: status not initialised, reads fail */
    UINT n;
    char buf[4];
    // The handle is refused once the drive's status says not initialised.
    EXPECT_EQ(f_read(&f, buf, 4, &n), FR_INVALID_OBJECT);
    FIL g;
    // fake_initialize looks only at present and so answers ready; the mount then fails at its
    // first read, which gives FR_DISK_ERR.
    EXPECT_EQ(f_open(&g, "1:/a", FA_READ), FR_DISK_ERR);
    EXPECT_EQ(f_stat("0:/x", nullptr), FR_DISK_ERR);

    disk.alive = true;
    disk.present = false; /* no card */
    // Now the initialise call itself fails, so no read is tried.
    EXPECT_EQ(f_open(&g, "1:/a", FA_READ), FR_NOT_READY);
    EXPECT_EQ(f_mount(&fs1, "1:/", 1), FR_NOT_READY);
    EXPECT_EQ(f_mkfs("1:/", FM_ANY, 0, work, work_size), FR_NOT_READY);

    disk.present = true;
    // The failed mount left fs1 registered, so this call can mount it by itself once the card is
    // back.
    EXPECT_EQ(get("1:/a"), "data");
    disk.protect = true;
    EXPECT_EQ(f_open(&g, "1:/a", FA_WRITE), FR_WRITE_PROTECTED);
    // The mode asks for no write access, but creating the file would change the medium.
    EXPECT_EQ(f_open(&g, "1:/new", FA_READ | FA_OPEN_ALWAYS), FR_WRITE_PROTECTED);
    EXPECT_EQ(f_unlink("1:/a"), FR_WRITE_PROTECTED);
    EXPECT_EQ(get("1:/a"), "data");
}

// Cleared sectors read as zeros, so there is neither a partition table nor a file system.
// Formatting volume 1 needs its partition, which only f_fdisk can make again.
TEST_F(FatFsTest, BlankMedium) {
    disk.sectors.clear();
    EXPECT_EQ(f_mount(&fs1, "1:/", 1), FR_NO_FILESYSTEM);
    EXPECT_EQ(f_mkfs("1:/", FM_ANY, 0, work, work_size), FR_MKFS_ABORTED); /* no partition */
    FIL f;
    EXPECT_EQ(f_open(&f, "1:/a", FA_READ), FR_NO_FILESYSTEM);
}

// The attribute follows the mode of the host file. The layer has to check it itself for a removal,
// as the host lets a read-only file be deleted from a writable folder.
TEST_F(FatFsTest, ReadOnlyAttribute) {
    put("1:/ro", "keep");
    ASSERT_EQ(chmod((tmp / "ext/ro").c_str(), 0444), 0);
    FILINFO fi;
    ASSERT_EQ(f_stat("1:/ro", &fi), FR_OK);
    EXPECT_TRUE(fi.fattrib & AM_RDO);
    FIL f;
    EXPECT_EQ(f_open(&f, "1:/ro", FA_WRITE), FR_DENIED);
    EXPECT_EQ(f_open(&f, "1:/ro", FA_WRITE | FA_CREATE_ALWAYS), FR_DENIED);
    EXPECT_EQ(f_unlink("1:/ro"), FR_DENIED);
    // FA_CREATE_ALWAYS was refused before it could empty the file.
    EXPECT_EQ(get("1:/ro"), "keep");
}

// Volume 0 is unmounted completely before it is mounted again, so its files and its free count
// must come from what was stored.
TEST_F(FatFsTest, FilesPersistAcrossRemount) {
    put("0:/bkp.bin", std::string(5000, 'k'));
    ASSERT_EQ(f_mkdir("1:/apps"), FR_OK);
    put("1:/apps/x", "x");
    DWORD free0 = free_clusters("0:/");
    ASSERT_EQ(f_mount(nullptr, "0:/", 0), FR_OK);
    ASSERT_EQ(f_mount(&fs0, "0:/", 1), FR_OK);
    EXPECT_EQ(free_clusters("0:/"), free0);
    EXPECT_EQ(get("0:/bkp.bin"), std::string(5000, 'k'));
    EXPECT_EQ(get("1:/apps/x"), "x");
    EXPECT_EQ(get("0:/apps/x"), "<missing>"); /* volumes are apart */
}

// SetUp has linked both drives, so a third link must fail until one is released. The released
// number is then given out again.
TEST_F(FatFsTest, DriverLink) {
    char path[4];
    EXPECT_EQ(FATFS_GetAttachedDriversNbr(), 2);
    EXPECT_EQ(FATFS_LinkDriver(&fake_disk_driver, path), 1); /* every drive taken */
    EXPECT_EQ(FATFS_UnLinkDriver(path1), 0);
    // The slot is already empty, so a second release reports failure.
    EXPECT_EQ(FATFS_UnLinkDriver(path1), 1);
    EXPECT_EQ(FATFS_LinkDriver(&fake_disk_driver, path), 0);
    EXPECT_STREQ(path, "1:/");
}

} // namespace

namespace {

struct Charge {
    BYTE drive;
    DWORD sectors;
    BYTE write;
};
std::vector<Charge> g_charges;

// Notes each charge in g_charges, a global because the callback is given nothing of the test's
// own.
void record_charge(BYTE drive, DWORD sectors, BYTE write) {
    g_charges.push_back({drive, sectors, write});
}

} // namespace

/* File data lives beside the medium; the platform learns the sectors each transfer touched so
 * it can take its card's time for them. The sector held in the file's buffer costs nothing. */
TEST_F(FatFsTest, FileDataChargesTheSectorsItTouches) {
    ff_host_set_data_time(record_charge);
    g_charges.clear();
    FIL f;
    UINT n = 0;
    std::vector<char> data(4096, 'x');
    ASSERT_EQ(f_open(&f, "1:/data.bin", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    const struct {
        bool write;
        FSIZE_t at;
        UINT count;
        DWORD sectors; /* 0: no charge */
    } steps[] = {
        {true, 0, 1000, 2},    /* sectors 0 and 1 */
        {true, 1000, 100, 1},  /* 1 is in the buffer: only 2 */
        {true, 1100, 10, 0},   /* all in sector 2 */
        {true, 2048, 2048, 4}, /* 4 to 7 */
        {false, 0, 512, 1},    /* 0 */
        {false, 512, 1536, 3}, /* 1 to 3 */
        {false, 4096, 100, 0}, /* at the end: nothing moves */
        {false, 100, 0, 0},    /* nothing asked */
    };
    // The order of the steps matters: each leaves a sector in the file's buffer, and the next
    // step's count depends on it. Bytes 1000 to 1099 touch sectors 1 and 2, for example, but the
    // first step left 1 in the buffer, so one sector is charged.
    for (const auto& s : steps) {
        g_charges.clear();
        // The list is cleared before the seek, so a charge made by the seek would show up as well.
        // Step four seeks from a file of 1110 bytes to 2048, which extends it without a charge.
        ASSERT_EQ(f_lseek(&f, s.at), FR_OK);
        if (s.write)
            ASSERT_EQ(f_write(&f, data.data(), s.count, &n), FR_OK);
        else
            ASSERT_EQ(f_read(&f, data.data(), s.count, &n), FR_OK);
        if (!s.sectors) {
            EXPECT_TRUE(g_charges.empty()) << s.at << " " << s.count;
            continue;
        }
        // One call makes one charge, however many sectors it covers.
        ASSERT_EQ(g_charges.size(), 1u) << s.at << " " << s.count;
        EXPECT_EQ(g_charges[0].drive, 0) << "both volumes are on drive 0";
        EXPECT_EQ(g_charges[0].sectors, s.sectors) << s.at << " " << s.count;
        EXPECT_EQ(g_charges[0].write, s.write ? 1 : 0);
    }
    EXPECT_EQ(f_close(&f), FR_OK);

    /* A reopened file starts with an empty buffer. */
    g_charges.clear();
    ASSERT_EQ(f_open(&f, "1:/data.bin", FA_READ), FR_OK);
    // Ten bytes still cost a whole sector.
    ASSERT_EQ(f_read(&f, data.data(), 10, &n), FR_OK);
    ASSERT_EQ(g_charges.size(), 1u);
    EXPECT_EQ(g_charges[0].sectors, 1u);
    EXPECT_EQ(f_close(&f), FR_OK);

    // Without the callback the same kind of transfers must work and record nothing.
    ff_host_set_data_time(nullptr);
    g_charges.clear();
    put("1:/other", "abc");
    EXPECT_EQ(get("1:/other"), "abc");
    EXPECT_TRUE(g_charges.empty());
}
