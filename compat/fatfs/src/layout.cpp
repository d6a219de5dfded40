/*
 * Translates between the two kinds of 512-byte sector this layer keeps on a medium and their
 * structs, and works out the geometry of a new volume. plan_format tries a type and cluster size,
 * lets count_clusters do the arithmetic for each trial, and fills a BootRecord, which
 * boot_record_build turns into bytes and boot_record_parse reads back. Everything works on the
 * caller's buffers, without I/O or shared mutable state.
 */
#include "ff_internal.h"

#include <string.h>

/* On the medium: a classic partition table in sector 0, and at the start of each volume a
   boot record of this layer (the file data itself is kept in the host folders):
     0   8  magic "ZFATVOL1"
     8   1  file-system type (FS_FAT12..FS_EXFAT)
     9   1  number of FATs
     10  2  sectors per cluster
     12  4  FAT entries (clusters + 2)
     16  4  volume size in sectors
     20  4  volume serial number
     24  4  clusters the file system itself takes (root folder, bitmap, up-case table)
     28  34 volume label, NUL-terminated
     510 2  0x55 0xAA
   All numbers little-endian. */

namespace ff_internal {

namespace {

const char boot_magic[8] = {'Z', 'F', 'A', 'T', 'V', 'O', 'L', '1'};

uint32_t ld32(const uint8_t* p) {
    // Each byte is widened before its shift, as 0x80 << 24 would overflow a signed int. Reading
    // bytewise also makes host byte order and alignment irrelevant.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint16_t ld16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

void st32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

void st16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

bool has_signature(const uint8_t* sector) {
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

// Highest cluster count for each type. plan_format tells the types apart by these: a FAT16 trial
// giving 4085 clusters becomes FAT12, 4086 stays FAT16, 65526 is too many.
constexpr uint32_t max_fat12 = 0xFF5;
constexpr uint32_t max_fat16 = 0xFFF5;
constexpr uint32_t max_fat32 = 0x0FFFFFF5;

uint32_t div_up(uint64_t a, uint64_t b) {
    return (uint32_t)((a + b - 1) / b);
}

/* Clusters left for data once the reserved area, the FATs and the fixed root folder are
   taken out of the volume. */
uint32_t count_clusters(uint8_t fmt, uint32_t sz_vol, uint32_t csize, uint32_t* base_used) {
    uint32_t reserved = 1, n_fats = 2, root_sectors = 0, entry_bits = 16;
    switch (fmt) {
    case FS_FAT12:
        entry_bits = 12;
        root_sectors = 32;
        break;
    case FS_FAT16:
        root_sectors = 32;
        break;
    case FS_FAT32:
        reserved = 32;
        entry_bits = 32;
        break;
    default: /* exFAT: boot regions, one FAT */
        reserved = 32;
        n_fats = 1;
        entry_bits = 32;
        break;
    }
    // Keeps the unsigned subtraction below from wrapping; base_used stays untouched on this path.
    if (sz_vol <= reserved + root_sectors)
        return 0;
    uint32_t n_clst = (sz_vol - reserved - root_sectors) / csize;
    // FAT size and cluster count depend on each other, so the first guess ignores the FATs and
    // each pass corrects it. FAT16, 65536 sectors, csize 8: the guess 8187 needs 32 sectors per
    // FAT, overhead is 33 + 64 = 97, and 8179 clusters remain, which later passes repeat.
    for (int i = 0; i < 4; i++) {
        uint32_t fat_sectors = div_up(((uint64_t)n_clst + 2) * entry_bits, 8 * sector_size);
        uint64_t overhead = (uint64_t)reserved + root_sectors + (uint64_t)n_fats * fat_sectors;
        n_clst = overhead >= sz_vol ? 0 : (uint32_t)((sz_vol - overhead) / csize);
    }
    uint32_t cluster_bytes = csize * sector_size;
    // FAT12/16 hold the root folder in root_sectors, outside the clusters, hence 0. The exFAT
    // bitmap has one bit per cluster: 16364 clusters of 4096 bytes need 2046 bytes, so the sum is
    // 1 + 2 + 1 = 4.
    if (fmt == FS_FAT32) {
        *base_used = 1;
    } else if (fmt == FS_EXFAT) {
        *base_used = div_up(div_up(n_clst, 8), cluster_bytes) + div_up(5836, cluster_bytes) + 1;
    } else {
        *base_used = 0;
    }
    return n_clst;
}

} // namespace

bool mbr_parse(const uint8_t* sector, PartitionEntry entries[4]) {
    if (!has_signature(sector))
        return false;
    for (int i = 0; i < 4; i++) {
        const uint8_t* e = sector + 446 + 16 * i;
        entries[i].type = e[4];
        entries[i].start = ld32(e + 8);
        entries[i].count = ld32(e + 12);
    }
    return true;
}

void mbr_build(uint8_t* sector, const PartitionEntry entries[4]) {
    memset(sector, 0, sector_size);
    for (int i = 0; i < 4; i++) {
        // An unused slot stays all zero, whatever type the caller gave it.
        if (entries[i].count == 0)
            continue;
        uint8_t* e = sector + 446 + 16 * i;
        /* CHS fields at their "use the LBA" maximum */
        e[1] = 0xFE;
        e[2] = 0xFF;
        e[3] = 0xFF;
        e[4] = entries[i].type;
        e[5] = 0xFE;
        e[6] = 0xFF;
        e[7] = 0xFF;
        st32(e + 8, entries[i].start);
        st32(e + 12, entries[i].count);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

bool boot_record_parse(const uint8_t* sector, BootRecord* record) {
    // A partition table ends in the same signature, so the magic is what tells the two sectors
    // apart.
    if (!has_signature(sector) || memcmp(sector, boot_magic, sizeof(boot_magic)) != 0)
        return false;
    record->fs_type = sector[8];
    record->n_fats = sector[9];
    record->csize = ld16(sector + 10);
    record->n_fatent = ld32(sector + 12);
    record->volsize = ld32(sector + 16);
    record->vsn = ld32(sector + 20);
    record->base_used = ld32(sector + 24);
    memcpy(record->label, sector + 28, sizeof(record->label));
    record->label[11] = '\0'; /* a label never holds more than 11 characters */
    if (record->fs_type < FS_FAT12 || record->fs_type > FS_EXFAT)
        return false;
    // Zero needs its own test because it passes the power-of-two mask; 24 fails it, as 24 & 23 is
    // 16.
    if (record->csize == 0 || (record->csize & (record->csize - 1)) != 0)
        return false;
    return record->n_fatent > 2;
}

void boot_record_build(uint8_t* sector, const BootRecord& record) {
    memset(sector, 0, sector_size);
    memcpy(sector, boot_magic, sizeof(boot_magic));
    sector[8] = record.fs_type;
    sector[9] = record.n_fats;
    st16(sector + 10, record.csize);
    st32(sector + 12, record.n_fatent);
    st32(sector + 16, record.volsize);
    st32(sector + 20, record.vsn);
    st32(sector + 24, record.base_used);
    memcpy(sector + 28, record.label, sizeof(record.label));
    sector[28 + sizeof(record.label) - 1] = '\0';
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

FRESULT plan_format(uint32_t sz_vol, uint8_t opt, uint32_t au_bytes, BootRecord* record) {
    memset(record, 0, sizeof(*record));
    record->volsize = sz_vol;
    uint32_t au = 0; /* sectors, 0 = by volume size */
    // A size that is no power of two or is below one sector is not refused: au stays 0 and the
    // volume size decides. 4096 bytes give 8.
    if (au_bytes != 0 && (au_bytes & (au_bytes - 1)) == 0 && au_bytes >= sector_size) {
        au = au_bytes / sector_size;
    }
    uint8_t allowed = opt & FM_ANY;
    if (allowed == 0)
        return FR_INVALID_PARAMETER;
    if (sz_vol < 128)
        return FR_MKFS_ABORTED;

    uint8_t fmt;
    if ((allowed & FM_EXFAT) && (allowed == FM_EXFAT || sz_vol >= 0x4000000 || au > 128)) {
        fmt = FS_EXFAT;
    } else if ((allowed & FM_FAT32) && !(allowed & FM_FAT)) {
        fmt = FS_FAT32;
    } else if (allowed & FM_FAT) {
        fmt = FS_FAT16;
    } else {
        return FR_INVALID_PARAMETER;
    }
    if (fmt != FS_EXFAT && au > 128)
        au = 0;

    uint32_t base_used = 0, n_clst = 0, pau = au;
    // pau is the size on trial, au the caller's wish. The loop ends because FAT16 only doubles
    // pau, may switch to FAT32 once, and FAT32 only halves it.
    for (;;) {
        if (fmt == FS_EXFAT) {
            if (!pau) {
                pau = 8;
                if (sz_vol >= 0x80000)
                    pau = 64;
                if (sz_vol >= 0x4000000)
                    pau = 256;
            }
            // csize has 16 bits, and 0x8000 is the largest power of two that fits.
            if (pau > 0x8000)
                return FR_MKFS_ABORTED;
            n_clst = count_clusters(fmt, sz_vol, pau, &base_used);
            if (n_clst < 16 || n_clst > 0x7FFFFFFD)
                return FR_MKFS_ABORTED;
            break;
        }
        if (fmt == FS_FAT32) {
            if (!pau) {
                static const uint16_t cst32[] = {1, 2, 4, 8, 16, 32, 0}; /* 128K-sector steps */
                uint32_t n = sz_vol / 0x20000;
                pau = 1;
                for (int i = 0; cst32[i] && cst32[i] <= n; i++)
                    pau <<= 1;
            }
            n_clst = count_clusters(fmt, sz_vol, pau, &base_used);
            if (n_clst <= max_fat16) {
                // Smaller clusters give more of them: 0x40000 sectors start at pau 4 and yield
                // 65273, too few for FAT32, so 2 is tried. A size set by the caller is not
                // altered.
                if (!au && pau > 1 && (pau /= 2) >= 1)
                    continue;
                return FR_MKFS_ABORTED;
            }
            if (n_clst > max_fat32)
                return FR_MKFS_ABORTED;
            break;
        }
        /* FAT12/16 */
        if (!pau) {
            static const uint16_t cst[] = {1, 4, 16, 64, 256, 512, 0}; /* 4K-sector steps */
            uint32_t n = sz_vol / 0x1000;
            pau = 1;
            // Doubles once per step reached: 65536 sectors make n 16, which passes 1, 4 and 16, so
            // pau becomes 8.
            for (int i = 0; cst[i] && cst[i] <= n; i++)
                pau <<= 1;
        }
        n_clst = count_clusters(FS_FAT16, sz_vol, pau, &base_used);
        if (n_clst > max_fat16) {
            // Clusters grow to 64 sectors first, then FAT32 takes over; 128 is tried only where
            // FAT32 is not allowed.
            if (!au && pau * 2 <= 64) {
                pau *= 2;
                continue;
            }
            if (allowed & FM_FAT32) {
                fmt = FS_FAT32;
                pau = au;
                continue;
            }
            if (!au && pau * 2 <= 128) {
                pau *= 2;
                continue;
            }
            return FR_MKFS_ABORTED;
        }
        if (n_clst <= max_fat12) {
            fmt = FS_FAT12;
            // Counted again because 12-bit entries need smaller FATs, which can leave more sectors
            // for data.
            n_clst = count_clusters(FS_FAT12, sz_vol, pau, &base_used);
            if (n_clst == 0)
                return FR_MKFS_ABORTED;
        } else {
            fmt = FS_FAT16;
        }
        break;
    }
    record->fs_type = fmt;
    record->n_fats = fmt == FS_EXFAT ? 1 : 2;
    record->csize = (uint16_t)pau;
    // The first two FAT entries belong to no cluster. vsn and label are still zero from the
    // memset.
    record->n_fatent = n_clst + 2;
    record->base_used = base_used;
    return FR_OK;
}

} // namespace ff_internal
