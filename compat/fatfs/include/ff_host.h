#pragma once

/* Host-only controls of the FAT layer: where each logical volume keeps its files. */

#include "ff.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the host folder of logical volume vol (created when missing). A volume without a
   folder is not ready. Call before mounting.
   The folder holds the volume's files and folders under their own names, plus one ":index"
   file per folder recording creation order (a name FAT cannot hold). Files put there from
   outside (assets of a new medium) are taken in: they follow the known entries in name order
   and are counted against the volume's space at the next mount. Links, devices and names FAT
   cannot hold stay invisible; hard-linked files are read-only. The partition table, the
   volume's type, cluster size and label live on the medium behind the disk driver, so a new
   medium needs f_fdisk and f_mkfs once, as a new card would. */
void ff_host_set_volume_dir(BYTE vol, const char* dir);

/* The time file data takes on the medium. File data lives in the volume folders, not in the
   card's blocks, so after each read or write of file data the layer calls `charge` with the
   number of sectors the data touched on drive pdrv (the file's own sector buffer spares a
   sector already in it, as the library's does); the platform waits as long as its card takes to
   move them. Without one (the default) file data costs no medium time. */
typedef void (*FfHostDataTime)(BYTE pdrv, DWORD sectors, BYTE write);
void ff_host_set_data_time(FfHostDataTime charge);

/* Forgets every mount, driver link and folder (tests start from a clean state). */
void ff_host_reset(void);

#ifdef __cplusplus
}
#endif
