#pragma once

/* Configuration of the FAT layer as the firmware relies on it. */

#define _FFCONF 68020 /* R0.12 */

#define _FS_READONLY     0
#define _USE_MKFS        1
#define _USE_LABEL       1
#define _USE_LFN         3 /* long names, work buffer on the heap */
#define _MAX_LFN         255
#define _LFN_UNICODE     0 /* names are in the OEM code page */
#define _CODE_PAGE       850
#define _FS_RPATH        0 /* no relative paths: "." and ".." are invalid names */
#define _VOLUMES         2
#define _MULTI_PARTITION 1 /* volumes are mapped to partitions by VolToPart */
#define _MIN_SS          512
#define _MAX_SS          512
#define _FS_EXFAT        1
#define _FS_LOCK         0 /* no file locking: callers guard their own opens */
#define _FS_REENTRANT    0
