#pragma once

/* Backup of the co-processor's 20480-byte user-data area into "/bkp/crypto_backup.bin" over
 * intercom channel 6, and the command "crypto_backup" (create, remove, restore, verify). Every
 * subcommand ends with "RET: 0" or "RET: 1" for production scripts. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <containers/pipe.h>
#include <core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_BACKUP_AREA_SIZE   20480U
#define CRYPTO_BACKUP_DATA_SIZE   512U
#define CRYPTO_BACKUP_EVENT_SIZE  524U
#define CRYPTO_BACKUP_FILE_PATH   "/bkp/crypto_backup.bin"

typedef enum : uint32_t {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5,
    CryptoBackupCmdNack = 6,
    CryptoBackupCmdMax = 7,
    CryptoBackupCmdError = 0xFFFFFFFFU,
} CryptoBackupCmd;

/* One channel-6 record, the whole payload of a frame; little-endian. */
typedef struct __attribute__((packed)) {
    uint32_t cmd;
    uint32_t address;
    uint32_t data_size;
    uint8_t data[CRYPTO_BACKUP_DATA_SIZE];
} CryptoBackupEvent;

/* What the device does with a record from the co-processor. */
typedef enum : uint8_t {
    CryptoBackupRecordAnswer = 0, /* Ask, Nack or Write: ends the waiting step */
    CryptoBackupRecordPiece = 1,  /* Read data to keep */
    CryptoBackupRecordDrop = 2,   /* malformed, unknown or beyond the area */
} CryptoBackupRecordKind;

/* Sorts a received record; `already` is the Read data kept so far. */
CryptoBackupRecordKind crypto_backup_classify(
    const uint8_t* data, size_t size, size_t already, CryptoBackupEvent* event
);

void crypto_backup_client_command(PipeSide* pipe, RuvoString* args, void* context);
void crypto_backup_client_create(PipeSide* pipe, RuvoString* args, void* context);
void crypto_backup_client_remove(PipeSide* pipe, RuvoString* args, void* context);
void crypto_backup_client_restore(PipeSide* pipe, RuvoString* args, void* context);
void crypto_backup_client_verify(PipeSide* pipe, RuvoString* args, void* context);

#ifdef __cplusplus
}
#endif
