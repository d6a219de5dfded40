/*
 * Runs the "storage" shell command: splits the input into a subcommand, a path and the rest, looks
 * the subcommand up in a constant table and calls the handler found there. Handlers that work on
 * open files, folders or archives open the storage record, allocate their objects from it, free
 * those again and close the record last. Errors go to the terminal as text, and no handler gives a
 * result back. Interactive handlers also read from the pipe, with prompts that tell the other end
 * when to send.
 */
#include "storage_cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cli/cli_args.h>
#include <dir_walk.h>
#include <md5_calc_file.h>
#include <power.h>
#include <ruvo_hal_nvm.h>
#include <storage.h>
#include <strint/strint.h>
#include <tar/tar_archive.h>

#include "core/kernel.h"
#include "core/record.h"
#include "core/thread.h"

#define STORAGE_CLI_NAME_LENGTH      255
#define STORAGE_CLI_READ_PIECE       128
#define STORAGE_CLI_WRITE_CHUNK      1024
#define STORAGE_CLI_WRITE_BUFFER     512
// The largest block accepted, itself included: 65535 passes and 65536 gets the usage text.
#define STORAGE_CLI_READ_CHUNKS_MAX  65535UL
// The pause between the last message and the reboot request, which gives the text time to leave.
#define STORAGE_CLI_REBOOT_DELAY_MS  100
// The ASCII code a terminal sends for Ctrl+C; it arrives as an ordinary byte in the pipe.
#define STORAGE_CLI_KEY_CTRL_C       0x03

// One signature for all handlers, so that the table can hold them. `args` has already lost the
// command and the path and holds just what followed them. Both strings belong to the caller, and a
// handler must not free them.
typedef void (*StorageCliCommandCallback)(PipeSide* pipe, RuvoString* path, RuvoString* args);

// One row serves both dispatch and help: `command` is what the user types, `help` what the usage
// text prints beside it.
typedef struct {
    const char* command;
    const char* help;
    StorageCliCommandCallback impl;
} StorageCliCommand;

static void storage_cli_print_error(FS_Error error) {
    printf("Storage error: %s\r\n", storage_error_get_desc(error));
}

// The error is kept in the file object, so this has to run before the file is freed.
static void storage_cli_print_file_error(File* file) {
    storage_cli_print_error(storage_file_get_error(file));
}

// Declared early because of a cycle: handlers print the usage, the usage walks the table, and the
// table names the handlers.
static void storage_cli_print_usage(void);

// Takes a length and no terminator, so file content with zero bytes in it goes out whole, which
// printf with %s could not do.
static void storage_cli_write_raw(const void* data, size_t size) {
    ruvo_thread_stdout_write((const char*)data, size);
}

/* Waits for one byte of input; false once the pipe broke. */
static bool storage_cli_read_byte(PipeSide* pipe, uint8_t* byte) {
    // Flushed before blocking: a prompt left in the output buffer would keep the other end waiting
    // for it while this end waits for the answer.
    fflush(stdout);
    return pipe_receive(pipe, byte, 1) == 1;
}

// Each open needs one storage_cli_close on every way out. Handlers check their arguments before
// this call, so a refused command has no record to give back.
static Storage* storage_cli_open(void) {
    return (Storage*)ruvo_record_open(RECORD_STORAGE);
}

static void storage_cli_close(void) {
    ruvo_record_close(RECORD_STORAGE);
}

/* list */

static void storage_cli_list(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    (void)args;
    // The root is no folder of a volume, so its two entries are printed as constants and the
    // service is not asked.
    if (ruvo_string_equal_str(path, "/")) {
        printf("\t[D] bkp\r\n\t[D] ext\r\n");
        return;
    }
    Storage* storage = storage_cli_open();
    File* file = storage_file_alloc(storage);
    if (storage_dir_open(file, ruvo_string_get_cstr(path))) {
        FileInfo info;
        char name[STORAGE_CLI_NAME_LENGTH];
        // Tells an opened folder without entries from one with some, as the loop itself leaves no
        // trace of how often it ran.
        bool any = false;
        while (storage_dir_read(file, &info, name, sizeof(name))) {
            any = true;
            if (file_info_is_dir(&info))
                printf("\t[D] %s\r\n", name);
            else
                printf("\t[F] %s %lub\r\n", name, (unsigned long)(uint32_t)info.size);
        }
        if (!any)
            printf("\tEmpty\r\n");
    } else {
        storage_cli_print_file_error(file);
    }
    // Runs after a failed open too, so both branches share one cleanup. The order is close, free,
    // then the record.
    storage_dir_close(file);
    storage_file_free(file);
    storage_cli_close();
}

/* tree */

static void storage_cli_tree_of(Storage* storage, const char* path) {
    // The walker goes down into subfolders by itself, so there is no recursion here and stack use
    // does not grow with depth in this function. Recursion is switched on before the walk is
    // opened.
    DirWalk* walk = dir_walk_alloc(storage);
    dir_walk_set_recursive(walk, true);
    RuvoString* name = ruvo_string_alloc();
    FileInfo info;
    if (dir_walk_open(walk, path)) {
        bool any = false;
        while (dir_walk_read(walk, name, &info) == DirWalkOK) {
            any = true;
            if (file_info_is_dir(&info))
                printf("\t[D] %s\r\n", ruvo_string_get_cstr(name));
            else
                printf("\t[F] %s %lub\r\n", ruvo_string_get_cstr(name),
                       (unsigned long)(uint32_t)info.size);
        }
        if (!any)
            printf("\tEmpty\r\n");
    } else {
        // A walk that does not open has its error in the walker, not in a File, so it is read
        // before the walker is freed.
        storage_cli_print_error(dir_walk_get_error(walk));
    }
    dir_walk_close(walk);
    ruvo_string_free(name);
    dir_walk_free(walk);
}

static void storage_cli_tree(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    (void)args;
    Storage* storage = storage_cli_open();
    // Both volumes are walked under one open record. A volume that fails prints its error below
    // its own heading, and the other is still listed.
    if (ruvo_string_equal_str(path, "/")) {
        printf("\t[D] bkp\r\n");
        storage_cli_tree_of(storage, STORAGE_BKP_PATH_PREFIX);
        printf("\t[D] ext\r\n");
        storage_cli_tree_of(storage, STORAGE_EXT_PATH_PREFIX);
    } else {
        storage_cli_tree_of(storage, ruvo_string_get_cstr(path));
    }
    storage_cli_close();
}

/* stat, info, md5, timestamp */

static void storage_cli_stat(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    (void)args;
    const char* p = ruvo_string_get_cstr(path);
    if (strcmp(p, "/") == 0) {
        printf("Storage\r\n");
        return;
    }
    // The whole string is compared, so just the volume roots get the space report; a path below
    // them goes on to the plain stat.
    if (strcmp(p, STORAGE_EXT_PATH_PREFIX) == 0 || strcmp(p, STORAGE_BKP_PATH_PREFIX) == 0) {
        uint64_t total = 0;
        uint64_t free_space = 0;
        bool read_only = false;
        // Total and free space come in bytes as 64-bit values and are divided before they are
        // narrowed for printing: 8 GiB is 8589934592 bytes, too much for 32 bits, but 8388608 KiB
        // fits.
        FS_Error error = storage_common_fs_info(p, &total, &free_space, &read_only);
        if (error != FSE_OK)
            storage_cli_print_error(error);
        else
            printf("Storage%s, %luKiB total, %luKiB free\r\n", read_only ? ", read-only" : "",
                   (unsigned long)(uint32_t)(total / 1024),
                   (unsigned long)(uint32_t)(free_space / 1024));
        return;
    }
    FileInfo info;
    FS_Error error = storage_common_stat(p, &info);
    if (error != FSE_OK)
        storage_cli_print_error(error);
    else if (file_info_is_dir(&info))
        printf("Directory\r\n");
    else
        printf("File, size: %lub\r\n", (unsigned long)(uint32_t)info.size);
}

static void storage_cli_info(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    (void)args;
    SDInfo info;
    FS_Error error = storage_sd_info(ruvo_string_get_cstr(path), &info);
    if (error != FSE_OK) {
        storage_cli_print_error(error);
        return;
    }
    // Used space is not reported by the service but derived: 8192 KiB total with 8000 free prints
    // 192. Manufacturer 0x15, "ZB", "TEST1", revision 2 and 1 print as "ID: 15ZB TEST1 v2.1". The
    // serial number is padded to four hex digits at least, so 0x1f gives 001f and 0x12345678 is
    // shown in full.
    printf("Label: %s\r\nType: %s\r\nTotal: %luKiB\r\nFree: %luKiB\r\nUsed: %luKiB\r\n"
           "ID: %02x%s %s v%i.%i\r\nSN: %04lx %02i/%i\r\n",
           info.label, sd_api_get_fs_type_text(info.fs_type), (unsigned long)info.kb_total,
           (unsigned long)info.kb_free, (unsigned long)(info.kb_total - info.kb_free),
           (unsigned)info.manufacturer_id, info.oem_id, info.product_name,
           (int)info.product_revision_major, (int)info.product_revision_minor,
           (unsigned long)info.product_serial_number, (int)info.manufacturing_month,
           (int)info.manufacturing_year);
}

static void storage_cli_md5(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    (void)args;
    Storage* storage = storage_cli_open();
    File* file = storage_file_alloc(storage);
    RuvoString* md5 = ruvo_string_alloc();
    // Given a value up front, so that the failure branch has a defined code to print even if the
    // call sets none.
    FS_Error error = FSE_OK;
    if (md5_string_calc_file(file, ruvo_string_get_cstr(path), md5, &error))
        printf("%s\r\n", ruvo_string_get_cstr(md5));
    else
        storage_cli_print_error(error);
    ruvo_string_free(md5);
    storage_file_free(file);
    storage_cli_close();
}

// Unlike its neighbours this prints one fixed text for every failure and drops the error code.
static void storage_cli_timestamp(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    (void)args;
    uint32_t timestamp = 0;
    if (storage_common_timestamp(ruvo_string_get_cstr(path), &timestamp) == FSE_OK)
        printf("Timestamp %lu\r\n", (unsigned long)timestamp);
    else
        printf("Invalid arguments\r\n");
}

/* mkdir, remove, copy, rename */

static void storage_cli_report(FS_Error error) {
    // Success prints nothing, so for the commands that end here silence means the operation
    // worked.
    if (error != FSE_OK)
        storage_cli_print_error(error);
}

static void storage_cli_mkdir(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    (void)args;
    storage_cli_report(storage_common_mkdir(ruvo_string_get_cstr(path)));
}

static void storage_cli_remove(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    (void)args;
    storage_cli_report(storage_common_remove(ruvo_string_get_cstr(path)));
}

// The shared part of copy and rename: the first path is already parsed, the second is taken from
// `args`, quoted if it contains spaces, and `op` does the work. Without a second path the usage is
// printed and `op` is not called.
static void storage_cli_two_paths(
    RuvoString* path, RuvoString* args, FS_Error (*op)(const char*, const char*)
) {
    RuvoString* new_path = ruvo_string_alloc();
    if (args_read_probably_quoted_string_and_trim(args, new_path))
        storage_cli_report(op(ruvo_string_get_cstr(path), ruvo_string_get_cstr(new_path)));
    else
        storage_cli_print_usage();
    ruvo_string_free(new_path);
}

static void storage_cli_copy(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    storage_cli_two_paths(path, args, storage_common_copy);
}

static void storage_cli_rename(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    storage_cli_two_paths(path, args, storage_common_rename);
}

/* read, read_chunks */

static void storage_cli_read(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    (void)args;
    Storage* storage = storage_cli_open();
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, ruvo_string_get_cstr(path), FSAM_READ, FSOM_OPEN_EXISTING)) {
        printf("Size: %lu\r\n", (unsigned long)(uint32_t)storage_file_size(file));
        uint8_t piece[STORAGE_CLI_READ_PIECE];
        size_t n;
        // The piece is small enough for the stack. A 300-byte file goes out as 128, 128 and 44
        // bytes, and the read that returns 0 ends the loop.
        while ((n = storage_file_read(file, piece, sizeof(piece))) > 0)
            storage_cli_write_raw(piece, n);
        printf("\r\n");
    } else {
        storage_cli_print_file_error(file);
    }
    storage_file_close(file);
    storage_file_free(file);
    storage_cli_close();
}

static void storage_cli_read_chunks(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    unsigned long block = 0;
    char tail = 0;
    // The character after the number shows what follows it: "512" gives one field and "512 x" two
    // with a space, both accepted, while "512k" gives 'k' and is refused. Empty input gives fewer
    // than one field, which is tested first, so the first character is looked at just when there
    // is one. That look is for a minus sign, since %lu accepts it and wraps the value, which could
    // land inside the allowed range.
    int fields = sscanf(ruvo_string_get_cstr(args), "%lu%c", &block, &tail);
    /* A block must fit the heap: larger sizes are refused like a missing one. */
    if (fields < 1 || (fields == 2 && tail != ' ') || block > STORAGE_CLI_READ_CHUNKS_MAX ||
        ruvo_string_get_char(args, 0) == '-') {
        storage_cli_print_usage();
        return;
    }
    uint8_t* buffer = NULL;
    // A block size of 0 is valid: the size is printed, no block is sent and no buffer is needed.
    // The free at the end then gets NULL, which does nothing.
    if (block > 0) {
        buffer = (uint8_t*)malloc(block);
        if (!buffer) {
            storage_cli_print_usage();
            return;
        }
    }
    Storage* storage = storage_cli_open();
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, ruvo_string_get_cstr(path), FSAM_READ, FSOM_OPEN_EXISTING)) {
        uint64_t left = storage_file_size(file);
        printf("Size: %llu\r\n", (unsigned long long)left);
        if (block > 0) {
            while (left > 0) {
                // The other end sets the pace: one byte of any value releases one block. A
                // 300-byte file with blocks of 128 takes three prompts, for 128, 128 and 44 bytes.
                printf("\r\nReady?\r\n");
                uint8_t go;
                if (!storage_cli_read_byte(pipe, &go))
                    break;
                size_t want = left < block ? (size_t)left : (size_t)block;
                size_t n = storage_file_read(file, buffer, want);
                // `left` shrinks by what was really read, so a short read is made up by a further
                // round. A read of nothing has to stop the loop, or it would prompt forever
                // without progress.
                if (n == 0)
                    break;
                storage_cli_write_raw(buffer, n);
                left -= n;
            }
        }
        printf("\r\n");
    } else {
        storage_cli_print_file_error(file);
    }
    free(buffer);
    storage_file_close(file);
    storage_file_free(file);
    storage_cli_close();
}

/* write_chunk, write */

static void storage_cli_write_chunk(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    uint32_t count = 0;
    // The count has to be known before anything is received, as the data follows without an end
    // mark and may contain any byte.
    if (strint_to_uint32(ruvo_string_get_cstr(args), NULL, &count, 10) != StrintParseNoError) {
        storage_cli_print_usage();
        return;
    }
    Storage* storage = storage_cli_open();
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, ruvo_string_get_cstr(path), FSAM_WRITE, FSOM_OPEN_APPEND)) {
        // Tells the sender that the file is open and the data may come. It is flushed by hand
        // because the loop calls pipe_receive directly, past the flush in storage_cli_read_byte.
        // When the open fails this line is not printed and no data is read.
        printf("Ready\r\n");
        fflush(stdout);
        uint8_t* buffer = (uint8_t*)malloc(STORAGE_CLI_WRITE_CHUNK);
        uint32_t left = count;
        bool writing = true;
        while (left > 0) {
            // Full chunks first, then the rest: 2500 announced bytes are received as 1024, 1024
            // and 452. Asking for more than is left would block on bytes that never come, or
            // swallow the next command.
            size_t want = left < STORAGE_CLI_WRITE_CHUNK ? left : STORAGE_CLI_WRITE_CHUNK;
            if (pipe_receive(pipe, buffer, want) != want)
                break;
            left -= (uint32_t)want;
            /* After a short write the rest of the announced bytes is still on its way: it is
             * read and dropped, or the shell would take it for keystrokes. */
            if (writing && storage_file_write(file, buffer, want) != want) {
                // Printed once: `writing` then stays false and the later chunks skip the write.
                storage_cli_print_file_error(file);
                writing = false;
            }
        }
        free(buffer);
    } else {
        storage_cli_print_file_error(file);
    }
    storage_file_close(file);
    storage_file_free(file);
    storage_cli_close();
}

static void storage_cli_write(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)args;
    Storage* storage = storage_cli_open();
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, ruvo_string_get_cstr(path), FSAM_WRITE, FSOM_OPEN_APPEND)) {
        printf("Just write your text data. New line by Ctrl+Enter, exit by Ctrl+C.\r\n");
        uint8_t* buffer = (uint8_t*)malloc(STORAGE_CLI_WRITE_BUFFER);
        size_t used = 0;
        uint8_t byte;
        // Bytes are echoed one at a time, since the user sees nothing of the typing otherwise, but
        // collected and written in blocks of 512. 1300 typed bytes make two writes of 512, and
        // Ctrl+C writes the remaining 276.
        while (storage_cli_read_byte(pipe, &byte)) {
            if (byte == STORAGE_CLI_KEY_CTRL_C) {
                // The key itself is neither echoed nor stored. With an empty buffer, as right
                // after a full block, there is nothing left to write.
                if (used > 0 && storage_file_write(file, buffer, used) != used)
                    storage_cli_print_file_error(file);
                break;
            }
            storage_cli_write_raw(&byte, 1);
            buffer[used++] = byte;
            // Tested straight after the store, so `used` is below the buffer size whenever the
            // next byte comes in.
            if (used == STORAGE_CLI_WRITE_BUFFER) {
                bool ok = storage_file_write(file, buffer, used) == used;
                used = 0;
                if (!ok) {
                    storage_cli_print_file_error(file);
                    break;
                }
            }
        }
        free(buffer);
        printf("\r\n");
    } else {
        storage_cli_print_file_error(file);
    }
    storage_file_close(file);
    storage_file_free(file);
    storage_cli_close();
}

/* extract */

static bool storage_cli_extract_entry(const char* name, bool is_directory, void* context) {
    (void)context;
    // Called by the archive code for its entries, to show progress. It answers true for each, so
    // it holds none back.
    printf("\t%s %s\r\n", is_directory ? "D" : "F", name);
    return true;
}

static void storage_cli_extract(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)pipe;
    RuvoString* destination = ruvo_string_alloc();
    // Read before the record and the archive are opened, so this early return has just the string
    // to free.
    if (!args_read_probably_quoted_string_and_trim(args, destination)) {
        storage_cli_print_usage();
        ruvo_string_free(destination);
        return;
    }
    Storage* storage = storage_cli_open();
    TarArchive* archive = tar_archive_alloc(storage);
    const char* source = ruvo_string_get_cstr(path);
    // The mode is derived from the path alone, before the archive is opened. `source` points into
    // `path`, which must stay unchanged while it is in use.
    if (!tar_archive_open(archive, source, tar_archive_get_mode_for_path(source))) {
        printf("Failed to open archive\r\n");
    } else {
        printf("Unpacking to %s\r\n", ruvo_string_get_cstr(destination));
        tar_archive_set_file_callback(archive, storage_cli_extract_entry, NULL);
        uint32_t start = ruvo_get_tick();
        bool ok = tar_archive_unpack_to(archive, ruvo_string_get_cstr(destination), NULL);
        // Elapsed ticks become milliseconds. The product is formed in 64 bits, because 5000000
        // ticks times 1000 is already past the 32-bit range; at 1000 ticks per second the result
        // is 5000000 again.
        uint32_t ms = (uint32_t)((uint64_t)(ruvo_get_tick() - start) * 1000 /
                                 ruvo_kernel_get_tick_frequency());
        printf("Decompression %s in %lu ticks \r\n", ok ? "success" : "failed",
               (unsigned long)ms);
    }
    // Freed whether or not it was opened, and before the record of the storage it was allocated
    // from is closed.
    tar_archive_free(archive);
    storage_cli_close();
    ruvo_string_free(destination);
}

/* format, mkfs */

/* Reads answers until y or n; false on n or a broken pipe (silent). */
static bool storage_cli_confirm(PipeSide* pipe, bool* broken) {
    // Other bytes, such as a line end or a mistyped key, are skipped without a new prompt. The
    // result cannot tell a refusal from a lost connection, so `broken` does, and the callers print
    // "Cancelled." just for the refusal.
    uint8_t byte;
    *broken = false;
    while (storage_cli_read_byte(pipe, &byte)) {
        if (byte == 'y' || byte == 'Y')
            return true;
        if (byte == 'n' || byte == 'N')
            return false;
    }
    *broken = true;
    return false;
}

static void storage_cli_format(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)args;
    // The question comes before the path is looked at by the service, so a path it refuses shows
    // its error after the answer y.
    printf("Formatting \"%s\", All data will be lost! Are you sure (y/n)?\r\n",
           ruvo_string_get_cstr(path));
    bool broken;
    if (storage_cli_confirm(pipe, &broken)) {
        printf("Formatting, please wait...\r\n");
        // Nothing reads input from here on, so no later prompt would flush this line; without the
        // flush it could stay hidden during the whole format.
        fflush(stdout);
        FS_Error error = storage_sd_format(ruvo_string_get_cstr(path));
        if (error != FSE_OK)
            storage_cli_print_error(error);
        else
            printf("Patition was successfully formatted.\r\n");
    } else if (!broken) {
        printf("Cancelled.\r\n");
    }
}

static void storage_cli_mkfs(PipeSide* pipe, RuvoString* path, RuvoString* args) {
    (void)args;
    printf("Creating filesystem on \"%s\". All data will be lost and device will be rebooted! "
           "Are you sure (y/n)?\r\n",
           ruvo_string_get_cstr(path));
    bool broken;
    if (storage_cli_confirm(pipe, &broken)) {
        printf("Creating filesystem, please wait...\r\n");
        fflush(stdout);
        FS_Error error = storage_sd_make_filesystem(ruvo_string_get_cstr(path));
        // The return keeps a failed attempt from going on to the reset and the reboot: the device
        // keeps running with its stored settings.
        if (error != FSE_OK) {
            storage_cli_print_error(error);
            return;
        }
        printf("Filesystem was successfully created.\r\n");
        // Comes after the filesystem exists and before the reboot, so the next start finds both
        // the new filesystem and the reset memory.
        ruvo_hal_nvm_reset();
        printf("Rebooting...\r\n");
        // Flush first, then the delay: waiting would not help text that is still in the buffer.
        fflush(stdout);
        ruvo_delay_ms(STORAGE_CLI_REBOOT_DELAY_MS);
        Power* power = (Power*)ruvo_record_open(RECORD_POWER);
        power_reboot(power, PowerRebootNormal);
        ruvo_record_close(RECORD_POWER);
    } else if (!broken) {
        printf("Cancelled.\r\n");
    }
}

// A new subcommand needs just a handler above and a row here; lookup and usage both follow the
// table. The row order is the order of the help list.
static const StorageCliCommand storage_cli_commands[] = {
    {"write_chunk",
     "read data from cli and append it to file, <args> should contain how many bytes you want to "
     "write",
     storage_cli_write_chunk},
    {"read_chunks",
     "read data from file and print file size and content to cli, <args> should contain how many "
     "bytes you want to read in block",
     storage_cli_read_chunks},
    {"list", "list files and dirs", storage_cli_list},
    {"md5", "md5 hash of the file", storage_cli_md5},
    {"stat", "info about file or dir", storage_cli_stat},
    {"info", "get FS info", storage_cli_info},
    {"tree", "list files and dirs, recursive", storage_cli_tree},
    {"read", "read text from file and print file size and content to cli", storage_cli_read},
    {"write", "read text from cli and append it to file, stops by ctrl+c", storage_cli_write},
    {"copy", "copy file to new file, <args> must contain new path", storage_cli_copy},
    {"remove", "delete the file or directory", storage_cli_remove},
    {"rename", "move file to new file, <args> must contain new path", storage_cli_rename},
    {"mkdir", "creates a new directory", storage_cli_mkdir},
    {"timestamp", "last modification timestamp", storage_cli_timestamp},
    {"extract", "extract tar archive to destination", storage_cli_extract},
    {"format", "format filesystem on specified partition", storage_cli_format},
    {"mkfs", "create filesystem, path must be \"/\"", storage_cli_mkfs},
};

static void storage_cli_print_usage(void) {
    printf("Usage:\r\n");
    printf("storage <cmd> <path> <args>\r\n");
    printf("The path must start with /bkp or /ext\r\n");
    printf("Cmd list:\r\n");
    for (const StorageCliCommand& row : storage_cli_commands) {
        // Lines up the help texts at eight-column tabs: after the leading tab "extract" ends in
        // column 15 and two tabs lead to 24, while "timestamp" ends in column 17 and one tab leads
        // there too.
        printf("\t%s%s - %s\r\n", row.command, strlen(row.command) <= 8 ? "\t\t" : "\t",
               row.help);
    }
}

// The entry point for the shell. It owns both strings for the whole call, and the handlers borrow
// them.
void storage_command(PipeSide* pipe, RuvoString* args, void* context) {
    (void)context;
    RuvoString* cmd = ruvo_string_alloc();
    RuvoString* path = ruvo_string_alloc();
    const StorageCliCommand* found = NULL;
    // The order matters, as each read takes its part off the front of `args`. With no command or
    // no path `found` stays NULL and the usage is printed, so handlers can count on a parsed path.
    // Its prefix is not checked here.
    if (args_read_string_and_trim(args, cmd) &&
        args_read_probably_quoted_string_and_trim(args, path)) {
        for (const StorageCliCommand& row : storage_cli_commands) {
            if (ruvo_string_equal_str(cmd, row.command)) {
                // The loop variable is a reference, so this address is that of the table row and
                // stays valid after the loop.
                found = &row;
                break;
            }
        }
    }
    if (found)
        found->impl(pipe, path, args);
    else
        storage_cli_print_usage();
    ruvo_string_free(path);
    ruvo_string_free(cmd);
}
