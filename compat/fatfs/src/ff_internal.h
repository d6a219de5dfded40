#pragma once

/* Internals shared by the sources of the FAT layer. */

#include "ff.h"
#include "names.h"

#include <stdint.h>
#include <string>
#include <vector>

namespace ff_internal {

/* ---- names ---- */

/* Splits a path (without its drive prefix) into components, applying FAT's name rules:
   '/' and '\\' separate, empty components are skipped, trailing dots and blanks of a
   component are dropped. Answers FR_INVALID_NAME for a component that is empty after that
   (".", "..", "  "), holds a control character or one of "*:<>?|\x7F, or is longer than
   _MAX_LFN. */
FRESULT split_path(const char* path, std::vector<std::string>* parts);

/* ---- medium layout ---- */

constexpr unsigned sector_size = 512;

struct PartitionEntry {
    uint8_t type;
    uint32_t start;
    uint32_t count;
};

struct BootRecord {
    uint8_t fs_type;
    uint8_t n_fats;
    uint16_t csize;
    uint32_t n_fatent;
    uint32_t volsize;
    uint32_t vsn;
    uint32_t base_used; /* clusters taken by the file system itself */
    char label[34];
};

bool mbr_parse(const uint8_t* sector, PartitionEntry entries[4]);
void mbr_build(uint8_t* sector, const PartitionEntry entries[4]);
bool boot_record_parse(const uint8_t* sector, BootRecord* record);
void boot_record_build(uint8_t* sector, const BootRecord& record);

/* Picks the file-system type and cluster size for a volume of sz_vol sectors the way the
   format call does. Answers FR_OK and fills the record, or the reason it cannot. */
FRESULT plan_format(uint32_t sz_vol, uint8_t opt, uint32_t au_bytes, BootRecord* record);

} // namespace ff_internal
