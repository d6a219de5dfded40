#pragma once

/* Battery-backed state: the record at the start of backup SRAM with the boot mode and the
 * system flags. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NVM_MAGIC   0xB00B0005UL
#define NVM_VERSION 1UL

typedef enum : uint8_t {
    RuvoHalNvmBootModeNormal = 0,
    RuvoHalNvmBootModeUpdate = 1,
} RuvoHalNvmBootMode;

typedef enum : uint8_t {
    RuvoHalNvmFlagDebug = 0,
    RuvoHalNvmFlagDetailedFilename = 1,
    RuvoHalNvmFlagStorageFormatInternal = 2,
    RuvoHalNvmFlagCount = 3,
} RuvoHalNvmFlag;

typedef struct {
    uint32_t magic;
    uint32_t version;
} NvmHeader;

/* Little-endian, 24 bytes. */
typedef struct {
    NvmHeader header;
    uint32_t flags;
    uint8_t boot_mode; /* RuvoHalNvmBootMode */
    uint8_t padding[3];
    uint32_t fault_data; /* reserved, 0 */
    uint32_t switch_pos; /* reserved, 0 */
} NvmData;

/* Backup-domain access; a fresh record when it is not valid; the Debug flag's debug bits and
 * log level. */
void ruvo_hal_nvm_init_early(void);
/* Logs "Init OK". */
void ruvo_hal_nvm_init(void);
void ruvo_hal_nvm_reset(void);

/* A flag number of 32 or more is never set. */
bool ruvo_hal_nvm_is_flag_set(RuvoHalNvmFlag flag);
/* Stop the system when the bit does not read back. */
void ruvo_hal_nvm_set_flag(RuvoHalNvmFlag flag);
void ruvo_hal_nvm_reset_flag(RuvoHalNvmFlag flag);

RuvoHalNvmBootMode ruvo_hal_nvm_get_boot_mode(void);
void ruvo_hal_nvm_set_boot_mode(RuvoHalNvmBootMode mode);

#ifdef __cplusplus
}
#endif
