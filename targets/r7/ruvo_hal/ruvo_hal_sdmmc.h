#pragma once

/* The storage medium on SDMMC1 (4-bit bus): the board's eMMC first, an SD card as the fallback;
 * block reads and writes by the controller's internal DMA. No lock: the storage service's
 * thread is the only user at run time, the update boot path the only one before the kernel. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalSdVersion1 = 0,
    RuvoHalSdVersion2 = 1,
} RuvoHalSdVersion;

typedef enum : uint8_t {
    RuvoHalSdTypeSC = 0,   /* standard-capacity SD */
    RuvoHalSdTypeHCXC = 1, /* high- or extended-capacity SD */
    RuvoHalSdTypeMMCLowCapacity = 2,
    RuvoHalSdTypeMMCHighCapacity = 3,
} RuvoHalSdType;

typedef enum : uint8_t {
    RuvoHalSdSpeedNormal = 0,
    RuvoHalSdSpeedHigh = 1,
    RuvoHalSdSpeedUltraHigh = 2,
} RuvoHalSdSpeed;

typedef struct {
    uint32_t logical_block_count; /* blocks of 512 bytes */
    uint32_t logical_block_size;  /* always 512 */
    RuvoHalSdVersion version;     /* SD cards only */
    RuvoHalSdType type;
    RuvoHalSdSpeed speed;
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major : 4;
    uint8_t product_revision_minor : 4;
    uint32_t product_serial_number;
    uint8_t manufacturing_month : 4;
    uint16_t manufacturing_year;
} RuvoHalSdInfo;

/* The card's and controller's error codes (internal steps answer them). */
typedef enum : uint32_t {
    RuvoHalSdErrorNone = 0,
    RuvoHalSdErrorDataCrcFail = 2,
    RuvoHalSdErrorDataTimeout = 8,
    RuvoHalSdErrorTxUnderrun = 16,
    RuvoHalSdErrorRxOverrun = 32,
    RuvoHalSdErrorAddrMisaligned = 64,
    RuvoHalSdErrorBlockLenErr = 128,
    RuvoHalSdErrorEraseSeqErr = 256,
    RuvoHalSdErrorBadEraseParam = 512,
    RuvoHalSdErrorWriteProtViolation = 1024,
    RuvoHalSdErrorLockUnlockFailed = 2048,
    RuvoHalSdErrorComCrcFailed = 4096,
    RuvoHalSdErrorIllegalCmd = 8192,
    RuvoHalSdErrorCardEccFailed = 16384,
    RuvoHalSdErrorCcErr = 32768,
    RuvoHalSdErrorGeneralUnknownErr = 65536,
    RuvoHalSdErrorStreamReadUnderrun = 131072,
    RuvoHalSdErrorStreamWriteOverrun = 262144,
    RuvoHalSdErrorCidCsdOverwrite = 524288,
    RuvoHalSdErrorWpEraseSkip = 1048576,
    RuvoHalSdErrorCardEccDisabled = 2097152,
    RuvoHalSdErrorEraseReset = 4194304,
    RuvoHalSdErrorAkeSeqErr = 8388608,
    RuvoHalSdErrorInvalidVoltRange = 16777216,
    RuvoHalSdErrorAddrOutOfRange = 33554432,
    RuvoHalSdErrorRequestNotApplicable = 67108864,
    RuvoHalSdErrorParam = 134217728,
    RuvoHalSdErrorUnsupportedFeature = 268435456,
    RuvoHalSdErrorBusy = 536870912,
    RuvoHalSdErrorDma = 1073741824,
    RuvoHalSdErrorTimeout = 2147483648U,
} RuvoHalSdError;

/* The card state field of the card status (bits 9 to 12). */
typedef enum : uint32_t {
    SdCardStateReady = 1,
    SdCardStateIdentification = 2,
    SdCardStateStandby = 3,
    SdCardStateTransfer = 4,
    SdCardStateSending = 5,
    SdCardStateReceiving = 6,
    SdCardStateProgramming = 7,
    SdCardStateDisconnected = 8,
    SdCardStateError = 255,
} SdCardState;

/* The CSD register's fields as the SD and MMC standards lay them out. */
typedef struct {
    uint8_t csd_structure;
    uint8_t spec_version; /* MMC only */
    uint8_t taac;
    uint8_t nsac;
    uint8_t max_bus_clock;
    uint16_t command_classes;
    uint8_t read_block_length;
    uint8_t partial_block_read;
    uint8_t write_block_misaligned;
    uint8_t read_block_misaligned;
    uint8_t dsr_implemented;
    uint32_t device_size;
    uint8_t max_read_current_vdd_min;
    uint8_t max_read_current_vdd_max;
    uint8_t max_write_current_vdd_min;
    uint8_t max_write_current_vdd_max;
    uint8_t device_size_multiplier;
    uint8_t erase_group_size;       /* SD: ERASE_BLK_EN */
    uint8_t erase_group_multiplier; /* SD: SECTOR_SIZE */
    uint8_t write_protect_group_size;
    uint8_t write_protect_group_enable;
    uint8_t default_ecc; /* MMC only */
    uint8_t write_speed_factor;
    uint8_t max_write_block_length;
    uint8_t partial_block_write;
    uint8_t content_protection; /* MMC only */
    uint8_t file_format_group;
    uint8_t copy;
    uint8_t permanent_write_protect;
    uint8_t temporary_write_protect;
    uint8_t file_format;
    uint8_t ecc; /* MMC only */
    uint8_t crc;
} CardCSDInfo;

/* The SD status (ACMD13). */
typedef struct {
    uint8_t data_bus_width;
    uint8_t secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    uint8_t speed_class;
    uint8_t performance_move;
    uint8_t allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout;
    uint8_t erase_offset;
    uint8_t uhs_speed_grade;
    uint8_t uhs_allocation_unit_size;
    uint8_t video_speed_class;
} CardStatus;

/* Completion bits of a transfer. */
#define SDMMC_EVENT_DATA_END 1U
#define SDMMC_EVENT_ERROR    2U

/* Completions are polled unless `have_rtos` (then an event flag carries them); the card is
 * not alive until ruvo_hal_sdmmc_init_card. Logs "Init OK". */
void ruvo_hal_sdmmc_init(bool have_rtos);
/* Powers the card up and identifies it: eMMC first, then SD. Answers whether one worked. */
bool ruvo_hal_sdmmc_init_card(void);
/* Blocks of 512 bytes; any buffer alignment (misaligned ones go through a bounce buffer). A
 * failed transfer marks the card not alive. */
bool ruvo_hal_sdmmc_read_blocks(uint8_t* buff, uint32_t address, uint32_t count, uint32_t timeout);
bool ruvo_hal_sdmmc_write_blocks(
    const uint8_t* buff, uint32_t address, uint32_t count, uint32_t timeout
);
/* Copies the card's information; false when no card was set up. */
bool ruvo_hal_sdmmc_get_card_info(RuvoHalSdInfo* info);
bool ruvo_hal_sd_alive(void);

#ifdef __cplusplus
}
#endif
