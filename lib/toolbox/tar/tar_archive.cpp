/*
 * Opens plain or heatshrink-compressed tar files on storage and unpacks them through the microtar
 * reader. Opening picks one of two operation tables: the plain one acts on the File directly, the
 * other puts a stream decoder between file and reader, so the code above them is the same for both
 * kinds. Unpacking and counting rewind, then walk the entries with a callback; an answer other
 * than MTAR_ESUCCESS ends the walk and fails the call. The archive owns a single File that
 * successive opens reuse, and a non-null ops pointer marks it as open.
 */
#include "tar_archive.h"

#include "compress.h"

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "path/path.h"

#include <microtar.h>

#include <stdlib.h>
#include <string.h>

#define TAG "TarArch"

#define TAR_COPY_BUFFER_SIZE   (16U * 1024U)
#define TAR_OPEN_TRIES         10
#define TAR_OPEN_RETRY_WAIT_MS 25
#define TAR_THS_INPUT_BUFFER   16384U
#define TAR_EXTENSION_MAX      8 /* at most 7 characters and the terminator */

struct TarArchive {
    Storage* storage;
    // Allocated once with the archive; the reader's close operation closes it but does not free
    // it.
    File* stream;
    mtar_t tar;
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
    /* Opens of a member's file before it fails (TAR_OPEN_TRIES unless set). */
    int open_tries;
};

// State behind a compressed archive's operations. The reader holds the pointer and tar_ths_close
// frees it; stream is the archive's File, borrowed.
typedef struct {
    CompressConfigHeatshrink heatshrink_config;
    File* stream;
    CompressStreamDecoder* decoder;
} HeatshrinkStream;

/* Plain file operations. */

static int tar_plain_read(void* stream, void* data, unsigned size) {
    // Partial reads are not passed on: a file that ends 100 bytes into a 512-byte request gives
    // MTAR_EREADFAIL.
    const size_t read = storage_file_read((File*)stream, data, size);
    return read == size ? (int)size : MTAR_EREADFAIL;
}

static int tar_plain_write(void* stream, const void* data, unsigned size) {
    const size_t written = storage_file_write((File*)stream, data, size);
    return written == size ? (int)size : MTAR_EWRITEFAIL;
}

static int tar_plain_seek(void* stream, unsigned offset) {
    return storage_file_seek((File*)stream, offset, true) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

static int tar_plain_close(void* stream) {
    storage_file_close((File*)stream);
    return MTAR_ESUCCESS;
}

static const mtar_ops_t tar_plain_ops = {
    tar_plain_read,
    tar_plain_write,
    tar_plain_seek,
    tar_plain_close,
};

/* ".ths" operations: the tar reader sees the decompressed stream. */

static int32_t tar_ths_source_read(void* context, uint8_t* buffer, size_t size) {
    // Here a short count is normal: the decoder takes what there is and treats 0 as the end.
    return (int32_t)storage_file_read((File*)context, buffer, size);
}

static int tar_ths_read(void* stream, void* data, unsigned size) {
    HeatshrinkStream* hs = (HeatshrinkStream*)stream;
    return compress_stream_decoder_read(hs->decoder, (uint8_t*)data, size) ? (int)size
                                                                           : MTAR_EREADFAIL;
}

static int tar_ths_seek(void* stream, unsigned offset) {
    HeatshrinkStream* hs = (HeatshrinkStream*)stream;
    // The decoder moves forward only, so going back means starting over: the file returns to the
    // first compressed byte behind the header, then the decoder drops its state. Offsets count
    // decompressed bytes, and a nonzero one behind the current position stops the system in the
    // decoder's check.
    if (offset == 0) {
        if (!storage_file_seek(hs->stream, HEATSHRINK_HEADER_SIZE, true))
            return MTAR_ESEEKFAIL;
        return compress_stream_decoder_rewind(hs->decoder) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
    }
    return compress_stream_decoder_seek(hs->decoder, offset) ? MTAR_ESUCCESS : MTAR_ESEEKFAIL;
}

static int tar_ths_close(void* stream) {
    HeatshrinkStream* hs = (HeatshrinkStream*)stream;
    compress_stream_decoder_free(hs->decoder);
    storage_file_close(hs->stream);
    free(hs);
    return MTAR_ESUCCESS;
}

// There is no write operation, as this table is installed with MTAR_READ.
static const mtar_ops_t tar_ths_ops = {
    tar_ths_read,
    nullptr,
    tar_ths_seek,
    tar_ths_close,
};

TarArchive* tar_archive_alloc(Storage* storage) {
    ruvo_check(storage);
    TarArchive* archive = (TarArchive*)calloc(1, sizeof(TarArchive));
    archive->storage = storage;
    archive->stream = storage_file_alloc(storage);
    archive->open_tries = TAR_OPEN_TRIES;
    return archive;
}

static bool tar_archive_is_open(TarArchive* archive) {
    // calloc leaves ops null in a new archive; a successful open hands mtar_init a table.
    return archive->tar.ops != nullptr;
}

void tar_archive_free(TarArchive* archive) {
    ruvo_check(archive);
    // Closing the reader still uses the stream, so it has to come before the stream is freed.
    if (tar_archive_is_open(archive))
        mtar_close(&archive->tar);
    storage_file_free(archive->stream);
    free(archive);
}

static bool tar_archive_open_heatshrink(TarArchive* archive) {
    HeatshrinkHeader header;
    // Reading the packed header leaves the file at the first compressed byte, where the decoder's
    // first refill begins. The magic is compared as a little-endian number: the bytes H, S, D, S
    // read as 0x53445348.
    if (storage_file_read(archive->stream, &header, sizeof(header)) != sizeof(header) ||
        header.magic != HEATSHRINK_MAGIC) {
        storage_file_close(archive->stream);
        return false;
    }
    HeatshrinkStream* hs = (HeatshrinkStream*)calloc(1, sizeof(HeatshrinkStream));
    hs->heatshrink_config.window_sz2 = header.window_sz2;
    hs->heatshrink_config.lookahead_sz2 = header.lookahead_sz2;
    hs->heatshrink_config.input_buffer_sz = TAR_THS_INPUT_BUFFER;
    hs->stream = archive->stream;
    // Window and lookahead sizes that the decoder refuses do not fail the open; they surface as a
    // read error at the first entry.
    hs->decoder = compress_stream_decoder_alloc(
        CompressTypeHeatshrink, &hs->heatshrink_config, tar_ths_source_read, archive->stream
    );
    mtar_init(&archive->tar, MTAR_READ, &tar_ths_ops, hs);
    return true;
}

bool tar_archive_open(TarArchive* archive, const char* path, TarOpenMode mode) {
    ruvo_check(archive);
    ruvo_check(path);
    // An unknown mode is turned down before the current archive is closed, so that one stays open.
    if (mode != TarOpenModeRead && mode != TarOpenModeReadHeatshrink && mode != TarOpenModeWrite)
        return false;
    /* One archive at a time on the handle. */
    if (tar_archive_is_open(archive))
        mtar_close(&archive->tar);

    const bool write = mode == TarOpenModeWrite;
    if (!storage_file_open(
            archive->stream,
            path,
            write ? FSAM_WRITE : FSAM_READ,
            write ? FSOM_CREATE_ALWAYS : FSOM_OPEN_EXISTING
        )) {
        storage_file_close(archive->stream);
        return false;
    }
    if (mode == TarOpenModeReadHeatshrink)
        return tar_archive_open_heatshrink(archive);
    mtar_init(&archive->tar, write ? MTAR_WRITE : MTAR_READ, &tar_plain_ops, archive->stream);
    return true;
}

void tar_archive_set_open_tries(TarArchive* archive, int tries) {
    ruvo_check(archive);
    // A count of zero or less would skip the open loop altogether and fail without a try.
    archive->open_tries = tries > 0 ? tries : 1;
}

static int tar_archive_count_entry(mtar_t* tar, const mtar_header_t* header, void* arg) {
    (void)tar;
    TarArchiveTotals* totals = (TarArchiveTotals*)arg;
    totals->entries++;
    totals->bytes += header->size;
    return MTAR_ESUCCESS;
}

bool tar_archive_get_totals(TarArchive* archive, TarArchiveTotals* totals) {
    ruvo_check(archive && totals);
    // Cleared first, so after a failed walk the totals hold what was counted up to that point.
    totals->entries = 0;
    totals->bytes = 0;
    if (mtar_rewind(&archive->tar) != MTAR_ESUCCESS)
        return false;
    return mtar_foreach(&archive->tar, tar_archive_count_entry, totals) == MTAR_ESUCCESS;
}

void tar_archive_set_file_callback(
    TarArchive* archive, tar_unpack_file_cb callback, void* context
) {
    ruvo_check(archive);
    // The filter stays set across opens; a null callback turns it off.
    archive->unpack_cb = callback;
    archive->unpack_cb_context = context;
}

// Lives on the stack of tar_archive_unpack_to for the length of one walk.
typedef struct {
    TarArchive* archive;
    const char* destination;
    TarArchiveNameConverter converter;
} TarUnpackContext;

/* The current entry's data into path. */
static bool
tar_archive_extract_file(TarArchive* archive, const mtar_header_t* header, const char* path) {
    File* out = storage_file_alloc(archive->storage);
    bool opened = false;
    // With 10 tries the log counts from 9 down to 0 and there are nine waits of 25 ms, as none
    // follows the last failure.
    for (int tries_left = archive->open_tries; tries_left > 0;) {
        if (storage_file_open(out, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            opened = true;
            break;
        }
        tries_left--;
        RUVO_LOG_W(TAG, "Failed to open '%s', reties: %d", path, tries_left);
        storage_file_close(out);
        if (tries_left > 0)
            ruvo_delay_ms(TAR_OPEN_RETRY_WAIT_MS);
    }

    bool result = opened;
    if (opened) {
        uint8_t* buffer = (uint8_t*)malloc(TAR_COPY_BUFFER_SIZE);
        // A 120000-byte member is copied as seven full pieces and a last one of 5312. A member of
        // size 0 skips the loop and leaves an empty file, which counts as success. After a failure
        // the part written so far is not removed.
        size_t remaining = header->size;
        while (remaining > 0) {
            const unsigned piece =
                remaining < TAR_COPY_BUFFER_SIZE ? (unsigned)remaining : TAR_COPY_BUFFER_SIZE;
            const int read = mtar_read_data(&archive->tar, buffer, piece);
            // A count of 0 would not bring remaining down, so it ends the loop like an error.
            if (read <= 0) {
                result = false;
                break;
            }
            /* A short write (a full volume) loses data: as much a failure as none. */
            if (storage_file_write(out, buffer, (size_t)read) != (size_t)read) {
                result = false;
                break;
            }
            remaining -= (size_t)read;
        }
        free(buffer);
    }
    storage_file_free(out);
    return result;
}

static int tar_archive_unpack_entry(mtar_t* tar, const mtar_header_t* header, void* arg) {
    (void)tar;
    TarUnpackContext* ctx = (TarUnpackContext*)arg;
    TarArchive* archive = ctx->archive;
    const bool is_directory = header->type == MTAR_TDIR;

    // The filter sees the name as stored in the archive, before converter and destination apply.
    // Skipping answers success so that the walk goes on.
    if (archive->unpack_cb &&
        !archive->unpack_cb(header->name, is_directory, archive->unpack_cb_context)) {
        RUVO_LOG_W(TAG, "filter: skipping entry \"%s\"", header->name);
        return MTAR_ESUCCESS;
    }

    if (is_directory) {
        // The root entry stands for the destination itself, so there is nothing to make.
        if (strcmp(header->name, "/") == 0)
            return MTAR_ESUCCESS;
        RuvoString* full_path = ruvo_string_alloc();
        path_concat(ctx->destination, header->name, full_path);
        // One level per entry: a folder must come in the archive before the things in it, or exist
        // already.
        const bool made = storage_simply_mkdir(ruvo_string_get_cstr(full_path));
        ruvo_string_free(full_path);
        return made ? MTAR_ESUCCESS : MTAR_EFAILURE;
    }

    // Old tar formats mark a regular file with a NUL type byte, hence the 0.
    if (header->type == MTAR_TREG || header->type == 0) {
        RUVO_LOG_D(TAG, "Extracting %u bytes to '%s'", header->size, header->name);
        RuvoString* name = ruvo_string_alloc_set_str(header->name);
        // Folder names do not pass through the converter, so it must keep the folder part of a
        // file's name in step with them.
        if (ctx->converter)
            ctx->converter(name);
        RuvoString* full_path = ruvo_string_alloc();
        path_concat(ctx->destination, ruvo_string_get_cstr(name), full_path);
        const bool written =
            tar_archive_extract_file(archive, header, ruvo_string_get_cstr(full_path));
        ruvo_string_free(full_path);
        ruvo_string_free(name);
        return written ? MTAR_ESUCCESS : MTAR_EFAILURE;
    }

    // Links and other special entries are logged and passed over; they do not fail the unpack.
    RUVO_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
    return MTAR_ESUCCESS;
}

bool tar_archive_unpack_to(
    TarArchive* archive, const char* destination, TarArchiveNameConverter converter
) {
    ruvo_check(archive);
    ruvo_check(destination);
    RUVO_LOG_I(TAG, "Restoring '%s'", destination);
    // The rewind lets a repeated unpack, or one after tar_archive_get_totals, start at the first
    // entry.
    if (mtar_rewind(&archive->tar) != MTAR_ESUCCESS)
        return false;
    TarUnpackContext ctx = {archive, destination, converter};
    return mtar_foreach(&archive->tar, tar_archive_unpack_entry, &ctx) == MTAR_ESUCCESS;
}

TarOpenMode tar_archive_get_mode_for_path(const char* path) {
    ruvo_check(path);
    RuvoString* text = ruvo_string_alloc_set_str(path);
    // Write mode is not among the answers; a caller that creates an archive has to name that mode
    // itself.
    char extension[TAR_EXTENSION_MAX] = "";
    path_extract_extension(text, extension, sizeof(extension));
    ruvo_string_free(text);
    return strcmp(extension, HEATSHRINK_EXTENSION) == 0 ? TarOpenModeReadHeatshrink
                                                        : TarOpenModeRead;
}
