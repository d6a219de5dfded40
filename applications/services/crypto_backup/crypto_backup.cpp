/*
 * Copies the co-processor's user-data area to a backup file and back, compares the two, and
 * deletes the file, as CLI subcommands. An intercom session lives for one read or one write:
 * requests go out from the command's thread one at a time, and the receive callback either appends
 * Read data to a stream buffer or records an answer and wakes the waiting step. A session opens
 * with NwpInit, and a transfer that gets under way is closed with NwpDeinit before its result
 * counts. The file helpers handle whole areas, so a partial copy is treated as a failure.
 */
#include "crypto_backup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cli/cli_args.h>
#include <intercom.h>
#include <storage.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/stream_buffer.h"

#define TAG "CryptoBackup"

#define RECORD_INTERCOM                "intercom"
#define CRYPTO_BACKUP_STEP_TIMEOUT_MS  15000U
#define CRYPTO_BACKUP_POLL_MS          100U

// The struct is sent as raw bytes, so its layout is the wire format: three 4-byte fields and 512
// data bytes make 524. Padding or a new field would stop the build here.
static_assert(sizeof(CryptoBackupEvent) == CRYPTO_BACKUP_EVENT_SIZE, "record size");

// State of one session, made by crypto_backup_alloc and shared between the command's thread and
// the intercom receive thread until crypto_backup_free.
typedef struct {
    Intercom* intercom;
    // Read data in arrival order; the receive thread fills it, and the command's thread takes it
    // out in one go once the whole area is there.
    RuvoStreamBuffer* rx_buffer;
    /* The last answer: set by the receive thread, reset and read by the command's thread. */
    uint32_t cmd;
    // Released by the receive thread after it has stored cmd, and acquired by the step that waits
    // for the answer.
    RuvoSemaphore* access_semaphore;
    /* receive thread only */
    size_t received;
    // Counted on the receive thread; crypto_backup_free reads it once the callback has been
    // removed, so it needs no atomic access.
    uint32_t dropped;
} CryptoBackup;

typedef void (*CryptoBackupClientCallback)(PipeSide* pipe, RuvoString* args, void* context);

typedef struct {
    const char* command;
    const char* help;
    CryptoBackupClientCallback impl;
} CryptoBackupClient;

// Built byte by byte, so neither the alignment of p nor the host's byte order matters: 05 00 00 00
// gives 5. The casts come before the shifts because a byte promoted to int could be shifted into
// the sign bit.
static uint32_t crypto_backup_le32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

CryptoBackupRecordKind crypto_backup_classify(
    const uint8_t* data, size_t size, size_t already, CryptoBackupEvent* event
) {
    // A record of any other length is refused before a field is read, so the fixed offsets below
    // stay inside data. In this case event is left untouched, and callers must not look at it
    // after a Drop.
    if (!data || size != CRYPTO_BACKUP_EVENT_SIZE)
        return CryptoBackupRecordDrop;
    event->cmd = crypto_backup_le32(data);
    event->address = crypto_backup_le32(data + 4);
    event->data_size = crypto_backup_le32(data + 8);
    memcpy(event->data, data + 12, CRYPTO_BACKUP_DATA_SIZE);
    switch (event->cmd) {
    case CryptoBackupCmdRead:
        // The order of the two tests matters: once data_size is known to be at most 512, the sum
        // below cannot wrap. With 20000 bytes kept, a piece of 480 still fits the 20480-byte area,
        // while one of 481 is dropped.
        if (event->data_size > CRYPTO_BACKUP_DATA_SIZE ||
            already + event->data_size > CRYPTO_BACKUP_AREA_SIZE)
            return CryptoBackupRecordDrop;
        return CryptoBackupRecordPiece;
    case CryptoBackupCmdWrite:
    case CryptoBackupCmdAsk:
    case CryptoBackupCmdNack:
        return CryptoBackupRecordAnswer;
    default:
        return CryptoBackupRecordDrop;
    }
}

/* On the intercom receive thread: never waits, so the other channels keep flowing. */
static void crypto_backup_rx_callback(const uint8_t* data, size_t data_size, void* context) {
    CryptoBackup* client = (CryptoBackup*)context;
    CryptoBackupEvent event;
    switch (crypto_backup_classify(data, data_size, client->received, &event)) {
    case CryptoBackupRecordPiece:
        // Counts what the buffer took, not what the record offered. The timeout of 0 keeps the
        // receive thread from blocking, and the running total feeds the next call to
        // crypto_backup_classify.
        client->received += ruvo_stream_buffer_send(
            client->rx_buffer, event.data, event.data_size, 0
        );
        break;
    case CryptoBackupRecordAnswer:
        // Stored before the release, so the step that wakes up finds the answer that woke it and
        // not the Error value it had set.
        __atomic_store_n(&client->cmd, (uint32_t)event.cmd, __ATOMIC_RELAXED);
        ruvo_semaphore_release(client->access_semaphore);
        break;
    case CryptoBackupRecordDrop:
        // The first drop is logged at once and later ones are just counted, so a run of bad
        // records cannot flood the log from the receive thread.
        if (client->dropped++ == 0)
            RUVO_LOG_W(TAG, "Dropped a record of %u bytes", (unsigned)data_size);
        break;
    }
}

static CryptoBackup* crypto_backup_alloc(void) {
    // Zeroed memory matters here: received and dropped start at 0 without being set.
    CryptoBackup* client = (CryptoBackup*)calloc(1, sizeof(CryptoBackup));
    ruvo_check(client);
    client->rx_buffer = ruvo_stream_buffer_alloc(CRYPTO_BACKUP_AREA_SIZE, 1);
    // Starts with nothing to acquire, so a step blocks until the callback releases it.
    client->access_semaphore = ruvo_semaphore_alloc(1, 0);
    __atomic_store_n(&client->cmd, (uint32_t)CryptoBackupCmdError, __ATOMIC_RELAXED);
    client->intercom = (Intercom*)ruvo_record_open(RECORD_INTERCOM);
    // Registered last, because a record may arrive as soon as the callback is set, and the
    // callback uses both the buffer and the semaphore.
    intercom_set_rx_callback(
        client->intercom, IntercomChannelCryptoBackup, crypto_backup_rx_callback, client
    );
    return client;
}

static void crypto_backup_free(CryptoBackup* client) {
    /* Returns only once a running callback has: the client can go. */
    intercom_set_rx_callback(client->intercom, IntercomChannelCryptoBackup, NULL, NULL);
    ruvo_record_close(RECORD_INTERCOM);
    // A single drop was already logged when it happened. After three drops the log holds the first
    // one's size and then this total of 3.
    if (client->dropped > 1)
        RUVO_LOG_W(TAG, "Dropped %lu records", (unsigned long)client->dropped);
    ruvo_semaphore_free(client->access_semaphore);
    ruvo_stream_buffer_free(client->rx_buffer);
    free(client);
}

typedef enum {
    CryptoBackupStepOk,
    CryptoBackupStepTimeout,
    CryptoBackupStepFailed,
} CryptoBackupStepResult;

/* One request and the Ask or Nack that answers it, within 15 s for sending and answering. */
static CryptoBackupStepResult crypto_backup_step(
    CryptoBackup* client, CryptoBackupCmd cmd, uint32_t address, const uint8_t* data
) {
    /* An answer left over from an earlier request is not this one's. */
    while (ruvo_semaphore_acquire(client->access_semaphore, 0) == RuvoStatusOk) {
    }
    // Reset after the old answers are drained and before sending. Setting it after the send could
    // overwrite a quick answer.
    __atomic_store_n(&client->cmd, (uint32_t)CryptoBackupCmdError, __ATOMIC_RELAXED);
    CryptoBackupEvent event;
    // The whole 524-byte record is sent even for requests without data, so the unused fields and
    // data bytes go out as zeros and not as stack contents.
    memset(&event, 0, sizeof(event));
    event.cmd = cmd;
    event.address = address;
    // With data, a full 512-byte block is read from the pointer, so the caller must have that much
    // left.
    if (data) {
        event.data_size = CRYPTO_BACKUP_DATA_SIZE;
        memcpy(event.data, data, CRYPTO_BACKUP_DATA_SIZE);
    }
    uint32_t start = ruvo_get_tick();
    size_t sent = intercom_tx(
        client->intercom, IntercomChannelCryptoBackup, (const uint8_t*)&event, sizeof(event),
        CRYPTO_BACKUP_STEP_TIMEOUT_MS
    );
    if (sent != sizeof(event)) {
        RUVO_LOG_E(TAG, "Failed to send data");
        return CryptoBackupStepTimeout;
    }
    // The unsigned tick difference stays right when the tick counter wraps, and the 64-bit product
    // cannot overflow before the division. At 1000 ticks per second, a send that took 4000 ticks
    // spent 4000 ms and leaves 11000 ms for the answer.
    uint32_t spent = (uint32_t)((uint64_t)(ruvo_get_tick() - start) * 1000U /
                                ruvo_kernel_get_tick_frequency());
    // Clamped at 0, since an unsigned subtraction would turn a late send into a huge wait. With 0
    // left, an answer that is already there is still accepted.
    uint32_t left = spent < CRYPTO_BACKUP_STEP_TIMEOUT_MS ? CRYPTO_BACKUP_STEP_TIMEOUT_MS - spent
                                                          : 0;
    if (ruvo_semaphore_acquire(client->access_semaphore, ruvo_ms_to_ticks(left)) != RuvoStatusOk)
        return CryptoBackupStepTimeout;
    // Ask alone means success. Nack, or a Write record coming back, also ends the wait but counts
    // as a failure.
    return __atomic_load_n(&client->cmd, __ATOMIC_RELAXED) == (uint32_t)CryptoBackupCmdAsk
               ? CryptoBackupStepOk
               : CryptoBackupStepFailed;
}

// Turns a step's result into a bool so that steps can be chained with && and ||, printing the
// matching text on the way; success prints nothing.
static bool crypto_backup_step_report(
    CryptoBackupStepResult result, const char* timeout_text, const char* failed_text
) {
    if (result == CryptoBackupStepTimeout)
        printf("%s", timeout_text);
    else if (result == CryptoBackupStepFailed)
        printf("%s", failed_text);
    return result == CryptoBackupStepOk;
}

static bool crypto_backup_init_step(CryptoBackup* client) {
    return crypto_backup_step_report(
        crypto_backup_step(client, CryptoBackupCmdNwpInit, 0, NULL),
        "\033[31mError: NWP initialization timeout\r\n\033[0m",
        "\033[31mError: NWP initialization failed\r\n\033[0m"
    );
}

// Its texts begin with a line break because the progress output may have left the cursor in the
// middle of a line.
static bool crypto_backup_deinit_step(CryptoBackup* client) {
    return crypto_backup_step_report(
        crypto_backup_step(client, CryptoBackupCmdNwpDeinit, 0, NULL),
        "\r\n\033[31mError: NWP deinitialization timeout\r\n\033[0m",
        "\r\n\033[31mError: NWP deinitialization failed\r\n\033[0m"
    );
}

// Fills data with the whole area or returns false with data untouched. The Ask that ends the Read
// step does not mean that the data is complete: pieces arrive separately through the receive
// callback, so the method then polls the buffer's fill level.
static bool crypto_backup_client_read_917_user_data(uint8_t* data, size_t data_size) {
    ruvo_check(data && data_size == CRYPTO_BACKUP_AREA_SIZE);
    CryptoBackup* client = crypto_backup_alloc();
    // The && chain keeps the Read request from being sent unless the init was acknowledged.
    bool ok = crypto_backup_init_step(client) &&
              crypto_backup_step_report(
                  crypto_backup_step(client, CryptoBackupCmdRead, 0, NULL),
                  "\033[31mError: User data read timeout\r\n\033[0m",
                  "\033[31mError: User data read failed\r\n\033[0m"
              );
    if (!ok) {
        crypto_backup_free(client);
        return false;
    }
    // Signed, so that counting down can be tested against 0. Each poll takes 100 ms off 15000,
    // which allows at most 150 polls. It counts the nominal delays, not measured time.
    int32_t budget = CRYPTO_BACKUP_STEP_TIMEOUT_MS;
    size_t arrived = ruvo_stream_buffer_bytes_available(client->rx_buffer);
    while (arrived < CRYPTO_BACKUP_AREA_SIZE && budget > 0) {
        ruvo_delay_ms(CRYPTO_BACKUP_POLL_MS);
        arrived = ruvo_stream_buffer_bytes_available(client->rx_buffer);
        // 10240 bytes show as 50%. The product peaks at 2048000, which fits easily in 32 bits.
        printf("\rProgress: %d%%, timeout: %ld s ", (int)(arrived * 100 / CRYPTO_BACKUP_AREA_SIZE),
               (long)(budget / 1000));
        fflush(stdout);
        budget -= CRYPTO_BACKUP_POLL_MS;
    }
    // Sent even when the polling ran out of time, so the co-processor is told that the session has
    // ended before the byte count is judged.
    if (!crypto_backup_deinit_step(client)) {
        crypto_backup_free(client);
        return false;
    }
    // Counted again because pieces may still have come in while the deinit step was waiting.
    arrived = ruvo_stream_buffer_bytes_available(client->rx_buffer);
    if (arrived == CRYPTO_BACKUP_AREA_SIZE) {
        printf("\rProgress: 100%% ");
        fflush(stdout);
        printf("\r\n");
        // All 20480 bytes are already in the buffer, so this takes them without waiting.
        ruvo_stream_buffer_receive(client->rx_buffer, data, data_size, 0);
    } else {
        printf("\033[31mError: Failed to receive all data, received only %d bytes\r\n\033[0m",
               (int)arrived);
        ok = false;
    }
    crypto_backup_free(client);
    return ok;
}

// Sends the area as 40 blocks of 512 bytes, each acknowledged before the next goes out. The wipe
// has to be acknowledged first; if init or wipe fails, no block is sent.
static bool crypto_backup_client_write_917_user_data(const uint8_t* data, size_t data_size) {
    ruvo_check(data && data_size == CRYPTO_BACKUP_AREA_SIZE);
    CryptoBackup* client = crypto_backup_alloc();
    if (!crypto_backup_init_step(client) ||
        !crypto_backup_step_report(
            crypto_backup_step(client, CryptoBackupCmdUserDataWipe, 0, NULL),
            "\033[31mError: User data wipe timeout\r\n\033[0m",
            "\033[31mError: User data wipe failed\r\n\033[0m"
        )) {
        crypto_backup_free(client);
        return false;
    }
    uint32_t written = 0;
    // The area is an exact multiple of the block size, so the last block starts at 19968 and ends
    // at 20480, and data + written never runs past the buffer.
    while (written < CRYPTO_BACKUP_AREA_SIZE) {
        if (!crypto_backup_step_report(
                crypto_backup_step(client, CryptoBackupCmdWrite, written, data + written),
                "\033[31mError: User data write timeout\r\n\033[0m",
                "\033[31mError: User data write failed\r\n\033[0m"
            ))
            break;
        // Advanced only after the acknowledgement, so on a break it holds the number of bytes
        // confirmed, and the comparisons below can tell a full write from a short one.
        written += CRYPTO_BACKUP_DATA_SIZE;
        printf("\rProgress: %d%%, write: %u bytes ",
               (int)(written * 100 / CRYPTO_BACKUP_AREA_SIZE), (unsigned)written);
        fflush(stdout);
    }
    if (written == CRYPTO_BACKUP_AREA_SIZE)
        printf("\rProgress: 100%%, write: %u bytes\r\n", (unsigned)CRYPTO_BACKUP_AREA_SIZE);
    // The deinit step stands first so that && cannot skip it after a short write. The result still
    // needs both: a clean deinit does not make up for missing blocks.
    bool ok = crypto_backup_deinit_step(client) && written == CRYPTO_BACKUP_AREA_SIZE;
    crypto_backup_free(client);
    return ok;
}

/* The backup file */

static bool crypto_backup_client_file_write(const uint8_t* data, size_t data_size) {
    ruvo_check(data && data_size == CRYPTO_BACKUP_AREA_SIZE);
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    bool ok = false;
    // Tells a file made by this call from one that was there before. Without it, the cleanup below
    // would delete an existing backup when the open is refused.
    bool created = false;
    // CREATE_NEW refuses to open over an existing file, so a backup has to be removed explicitly
    // before a new one can be made.
    if (!storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, FSAM_WRITE, FSOM_CREATE_NEW)) {
        RUVO_LOG_E(TAG, "File already exists");
    } else {
        created = true;
        ok = storage_file_write(file, data, data_size) == data_size;
        if (!ok)
            RUVO_LOG_E(TAG, "Failed to write data to file");
    }
    storage_file_close(file);
    storage_file_free(file);
    /* A short backup is worse than none: a later create would refuse to replace it. */
    if (!ok && created)
        storage_common_remove(CRYPTO_BACKUP_FILE_PATH);
    ruvo_record_close(RECORD_STORAGE);
    return ok;
}

// Succeeds only if the full area could be read; after a failure data may be partly filled and must
// not be used.
static bool crypto_backup_client_file_read(uint8_t* data, size_t data_size) {
    ruvo_check(data && data_size == CRYPTO_BACKUP_AREA_SIZE);
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if (!storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        RUVO_LOG_E(TAG, "Failed to open file");
    } else if (storage_file_read(file, data, data_size) != data_size) {
        RUVO_LOG_E(TAG, "Failed to read data from file");
    } else {
        ok = true;
    }
    storage_file_close(file);
    storage_file_free(file);
    ruvo_record_close(RECORD_STORAGE);
    return ok;
}

static bool crypto_backup_client_file_delete(void) {
    if (storage_common_remove(CRYPTO_BACKUP_FILE_PATH) != FSE_OK) {
        RUVO_LOG_E(TAG, "Failed to delete file");
        return false;
    }
    return true;
}

// The result line for scripts, ending in \r\n: 0 is success and 1 is failure. Subcommands print it
// after their readable message.
static void crypto_backup_ret(bool ok) {
    printf("%s\n", ok ? "RET: 0\r" : "RET: 1\r");
}

/* Subcommands */

void crypto_backup_client_create(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    uint8_t* area = (uint8_t*)malloc(CRYPTO_BACKUP_AREA_SIZE);
    ruvo_check(area);
    // The file is not touched until the whole area is in memory, so a failed read from the
    // co-processor leaves no file behind.
    if (!crypto_backup_client_read_917_user_data(area, CRYPTO_BACKUP_AREA_SIZE)) {
        crypto_backup_ret(false);
    } else if (crypto_backup_client_file_write(area, CRYPTO_BACKUP_AREA_SIZE)) {
        printf("\033[32mData successfully created to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        crypto_backup_ret(true);
    } else {
        printf("\033[31mError: Failed to create to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        crypto_backup_ret(false);
    }
    free(area);
}

void crypto_backup_client_remove(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)context;
    // The command word has already been taken off args, so "remove Yes" arrives here as "Yes".
    // With another argument, or none, the file is kept, the warning is printed and the result is
    // 1.
    if (!ruvo_string_equal_str(args, "Yes")) {
        printf("\033[31mDeleting this file in the future may result in the device not "
               "functioning properly.\r\n\033[0m");
        crypto_backup_ret(false);
    } else if (crypto_backup_client_file_delete()) {
        printf("\033[32mFile %s removed successfully\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        crypto_backup_ret(true);
    } else {
        printf("\033[31mError: Failed to remove file %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        crypto_backup_ret(false);
    }
}

void crypto_backup_client_restore(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    uint8_t* area = (uint8_t*)malloc(CRYPTO_BACKUP_AREA_SIZE);
    ruvo_check(area);
    // The file is read in full before the co-processor is contacted. A missing or short file
    // therefore ends the restore before any wipe request is sent.
    if (!crypto_backup_client_file_read(area, CRYPTO_BACKUP_AREA_SIZE)) {
        printf("\033[31mError: Failed to read data from %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        crypto_backup_ret(false);
    } else if (crypto_backup_client_write_917_user_data(area, CRYPTO_BACKUP_AREA_SIZE)) {
        printf("\033[32mData successfully restored to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        crypto_backup_ret(true);
    } else {
        printf("\033[31mError: Failed to restore data to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        crypto_backup_ret(false);
    }
    free(area);
}

void crypto_backup_client_verify(PipeSide* pipe, RuvoString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    uint8_t* area = (uint8_t*)malloc(CRYPTO_BACKUP_AREA_SIZE);
    uint8_t* file = (uint8_t*)malloc(CRYPTO_BACKUP_AREA_SIZE);
    ruvo_check(area && file);
    bool ok = false;
    // Either read failing leaves ok false, so its specific error is followed by the general
    // verification error and RET: 1. The file is not read if the co-processor's data could not be
    // fetched.
    if (!crypto_backup_client_read_917_user_data(area, CRYPTO_BACKUP_AREA_SIZE)) {
        printf("\033[31mError: Failed to read user data\r\n\033[0m");
    } else if (!crypto_backup_client_file_read(file, CRYPTO_BACKUP_AREA_SIZE)) {
        printf("\033[31mError: Failed to read data from file\r\n\033[0m");
    } else {
        ok = memcmp(area, file, CRYPTO_BACKUP_AREA_SIZE) == 0;
    }
    if (ok) {
        printf("\033[32mData verification successful to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
    } else {
        printf("\033[31mError: Data verification failed to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
    }
    crypto_backup_ret(ok);
    free(file);
    free(area);
}

// Used both to find a subcommand and to print the help, so a new row is enough to make a
// subcommand known to both.
static const CryptoBackupClient crypto_backup_client_cli_commands[] = {
    {"create", "create user_data NWP", crypto_backup_client_create},
    {"remove", "remove user_data NWP", crypto_backup_client_remove},
    {"restore", "restore user_data NWP", crypto_backup_client_restore},
    {"verify", "verify user_data NWP", crypto_backup_client_verify},
};

static void crypto_backup_client_print_usage(void) {
    printf("%s\n", "Usage:\r");
    printf("%s\n", "crypto_backup <cmd> <args>\r");
    printf("%s\n", "Cmd list:\r");
    for (const CryptoBackupClient& row : crypto_backup_client_cli_commands) {
        // Names shorter than 9 characters get a second tab to keep the descriptions in one column;
        // "restore", with 7, is one of them.
        printf("\t%s%s - %s\r\n", row.command, strlen(row.command) < 9 ? "\t\t" : "\t", row.help);
    }
}

void crypto_backup_client_command(PipeSide* pipe, RuvoString* args, void* context) {
    RuvoString* word = ruvo_string_alloc();
    const CryptoBackupClient* found = NULL;
    // Moves the first word out of args, so the handler sees just what follows it. An empty line or
    // an unknown word leaves found NULL and prints the usage.
    if (args_read_string_and_trim(args, word)) {
        for (const CryptoBackupClient& row : crypto_backup_client_cli_commands) {
            if (ruvo_string_equal_str(word, row.command))
                found = &row;
        }
    }
    if (found)
        found->impl(pipe, args, context);
    else
        crypto_backup_client_print_usage();
    ruvo_string_free(word);
}
