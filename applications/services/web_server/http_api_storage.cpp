/* The "storage" and "assets" resources: files anywhere under "/ext" (list, read, make folder,
 * write, remove) and the asset files of client applications under "/ext/assets/<app id>".
 * Uploads stream the body to the file as it arrives. */

#include "http_api_path.h"
#include "http_api_upload_journal.h"
#include "web_server_i.h"

#include <mongoose_glue.h>
#include <storage.h>

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Serves two HTTP resources over one file system, each through a table of handlers with one entry
// for complete requests and one for the headers phase. An upload begins in the headers phase:
// upload_headers enters the target in the journal, opens a temporary file and hooks the
// connection, after which api_upload_data_callback writes each piece of the body. The target is
// replaced only when the last byte is in, and a connection that closes before that loses its
// temporary file. The remaining operations start from the complete request. Uploads, reads and
// listings answer 409 when another opener holds the file or folder.
#define ASSETS_ROOT STORAGE_EXT_PATH_PREFIX "/assets"
/* Query buffers: the path of the storage resources, the app id and file of the assets. */
#define STORAGE_PATH_SIZE   64
// Counts the terminating NUL, so an app id or a file name has at most 31 characters;
// mg_http_get_var returns a negative length for a longer one.
#define ASSET_NAME_SIZE     32
// Room for root, slash, app id, slash and file. With "/ext" as the prefix this is 12 + 64 + 2 = 78
// bytes, while the longest path takes 11 + 1 + 31 + 1 + 31 = 75 characters and a NUL.
#define ASSET_PATH_SIZE     (sizeof(ASSETS_ROOT) + 2 * ASSET_NAME_SIZE + 2)
#define LIST_NAME_SIZE      64

namespace {

/* ApistorageCtx and ApiAssetsCtx: only their sub-table. */
typedef ApiSubTableCtx ApiStorageCtx;

/* What differs between the two streamed uploads. */
struct UploadKind {
    const char* tag;
    // Used directly as a log format in upload_headers, so it must take an unsigned and then a
    // string, in that order.
    const char* start_text;
    const char* closing_text;
};

// The uploads differ in their log tag and texts only; the data path is common to both, so a change
// there affects storage and assets alike.
const UploadKind STORAGE_WRITE = {"HttpStorage", "Write len = %u path = %s", "Closing file after write data"};
const UploadKind ASSETS_UPLOAD = {"HttpAssets", "Upload len = %u path = %s", "Closing file after upload data"};

/* One uploading connection (WriteClientCtx and UploadClientCtx alike). */
struct UploadClientCtx {
    // Points at one of the constants below, never at memory owned by the upload.
    const UploadKind* kind;
    // Bytes of the body still to be written. It starts at the declared body length, and reaching 0
    // is what ends the upload.
    size_t len_remain;
    /* The open temporary file, which replaces `path` once the whole body is in it. */
    struct mg_fd* file;
    // The final target, not the temporary file. It takes the larger of the two sizes because both
    // kinds of upload share this struct.
    char path[ASSET_PATH_SIZE > STORAGE_PATH_SIZE ? ASSET_PATH_SIZE : STORAGE_PATH_SIZE];
};

/* Another opener (a shell's write, a player) holds the file: the server does not wait for it. */
#define FILE_BUSY_TEXT "File is busy"

/* Whether another opener holds `path` (past the file-system table's short wait). */
bool file_is_busy(const char* path) {
    // Probes by opening the file for reading. A path that fails to open for another reason, such
    // as a missing file, counts as not busy, which lets an upload create new files.
    struct mg_fs* fs = http_fs_get();
    void* fd = fs->op(path, MG_FS_READ);
    if (fd != nullptr) {
        // Closed at once, otherwise the probe itself would be the opener that holds the file.
        fs->cl(fd);
        return false;
    }
    // Reports on the latest open, so no other file may be opened between the probe above and this
    // call.
    return http_fs_last_open_was_busy();
}

/* Files whose contents never leave the device this way: the MQTT client's private key, the
 * API's key and the Wi-Fi passphrases. */
const char* const SECRET_FILES[] = {
    STORAGE_EXT_PATH_PREFIX "/apps_assets/mqtt_client/device.key",
    STORAGE_EXT_PATH_PREFIX "/apps_data/web_server/access.json",
    STORAGE_EXT_PATH_PREFIX "/apps_data/wifi/settings.json",
};

bool is_secret(const char* path) {
    for (const char* secret : SECRET_FILES) {
        // Compares with the storage's own rule for equal paths instead of byte by byte, so another
        // spelling that the storage takes for the same file is matched too.
        if (storage_common_equivalent_path(path, secret)) {
            return true;
        }
    }
    return false;
}

// May be called repeatedly: the null pointer marks the file as closed, and the data and close
// callbacks read it as "nothing left to write".
void upload_close_file(UploadClientCtx* upload) {
    if (upload->file != nullptr) {
        mg_fs_close(upload->file);
        upload->file = nullptr;
    }
}

/* A body that did not arrive whole never reaches the target: its temporary file goes. */
void upload_discard(UploadClientCtx* upload) {
    // The handle is closed first, since the journal then drops the file it was writing to.
    upload_close_file(upload);
    RUVO_LOG_W(upload->kind->tag, "Upload of %s incomplete, removing it", upload->path);
    upload_journal_abandon(upload->path);
}

/* The whole body is in the temporary file: it replaces the target, unless someone holds that. */
void upload_finish(struct mg_connection* c, UploadClientCtx* upload) {
    // Closing comes before the commit, so that the temporary file is complete and no longer open
    // when it takes the target's place.
    upload_close_file(upload);
    // Asked again although upload_headers already did: someone may have opened the target while
    // the body was arriving. The upload is then given up and the client has to send it again.
    if (file_is_busy(upload->path)) {
        upload_journal_abandon(upload->path);
        http_api_reply_error(c, 409, FILE_BUSY_TEXT);
    } else if (upload_journal_commit(upload->path)) {
        http_api_reply_ok(c);
    } else {
        http_api_reply_error(c, 500, "Failed to write file chunk");
    }
}

// Writes what has arrived, up to the body's length. With 100 bytes remaining, a piece of 60 leaves
// 40; a following piece of 50 writes 40, ends the upload and drops the last 10.
void api_upload_data_callback(struct mg_connection* c, struct mg_iobuf* recv) {
    ConnectionContext* cc = http_connection_context(c);
    UploadClientCtx* upload = static_cast<UploadClientCtx*>(cc->context);
    // Reached when the file could not be opened or the upload has already ended. The input is
    // still thrown away, so the receive buffer does not grow while the reply drains.
    if (upload == nullptr || upload->file == nullptr) {
        mg_iobuf_del(recv, 0, recv->len);
        return;
    }
    const char* tag = upload->kind->tag;
    bool failed = false;
    if (recv->len > 0 && upload->len_remain > 0) {
        size_t n = recv->len < upload->len_remain ? recv->len : upload->len_remain;
        size_t written = upload->file->fs->wr(upload->file->fd, recv->buf, n);
        // A short write counts as a failure as a whole; the rest of the piece is not tried again,
        // and the temporary file is given up below.
        if (written == n) {
            upload->len_remain -= n;
            RUVO_LOG_T(tag, "Wrote %zu bytes to file, remaining %zu bytes", n, upload->len_remain);
        } else {
            RUVO_LOG_E(tag, "Failed to write %zu bytes to %s", n, upload->path);
            http_api_reply_error(c, 500, "Failed to write file chunk");
            failed = true;
        }
    }
    // Also true for an empty body on the first call from upload_headers, which then commits an
    // empty file at once.
    bool done = !failed && upload->len_remain == 0;
    if (done || failed) {
        RUVO_LOG_I(tag, "%s", upload->kind->closing_text);
        if (failed) {
            upload_discard(upload);
        } else {
            upload_finish(c, upload);
        }
        // Draining lets the reply go out before the connection closes.
        c->is_draining = 1;
    }
    /* Bytes beyond the body are dropped. */
    mg_iobuf_del(recv, 0, recv->len);
}

void api_upload_close_callback(struct mg_connection* c) {
    ConnectionContext* cc = http_connection_context(c);
    UploadClientCtx* upload = static_cast<UploadClientCtx*>(cc->context);
    if (upload != nullptr) {
        // A file still open here means that the body never became complete. After a finished or
        // failed upload the pointer is already null, so a committed target is left alone.
        if (upload->file != nullptr) {
            upload_discard(upload);
        }
        // The connection owns the context from upload_headers on, and this is the one place that
        // frees it.
        free(upload);
    }
    // The hooks go together with the context, so that no later event on this connection reaches
    // freed memory.
    cc->raw.on_data = nullptr;
    cc->on_close = nullptr;
    cc->context = nullptr;
}

/* Parent folder of `path` (one level), made when missing. */
void make_parent(const char* path) {
    // "/ext/assets/app/a.bin" gives "/ext/assets/app". A path whose only slash is the first
    // character has no parent to make.
    const char* slash = strrchr(path, '/');
    if (slash == nullptr || slash == path) {
        return;
    }
    char parent[ASSET_PATH_SIZE];
    size_t len = (size_t)(slash - path);
    if (len >= sizeof(parent)) {
        return;
    }
    memcpy(parent, path, len);
    parent[len] = '\0';
    // The result is ignored because the folder usually exists already; if it is really missing,
    // opening the temporary file fails and reports that.
    http_fs_get()->mkd(parent);
}

/* The headers phase of both uploads. `path` is null when the request's path rule failed
 * (400); `openable` false when the path may not be written (500, as for a file that cannot be
 * opened). */
bool upload_headers(const UploadKind* kind, struct mg_connection* c, struct mg_http_message* hm, const char* path,
                    bool openable) {
    UploadClientCtx* upload = nullptr;
    if (path == nullptr) {
        http_api_reply_error(c, 400, "Bad Request");
        c->is_draining = 1;
    } else {
        RUVO_LOG_I(kind->tag, kind->start_text, (unsigned)hm->body.len, path);
        upload = static_cast<UploadClientCtx*>(calloc(1, sizeof(UploadClientCtx)));
        // Running out of memory stops the system here instead of giving an error reply.
        ruvo_check(upload != nullptr);
        upload->kind = kind;
        upload->len_remain = hm->body.len;
        snprintf(upload->path, sizeof(upload->path), "%s", path);
        ConnectionContext* cc = http_connection_context(c);
        // Hooked up before the file is opened, so the context is freed on close even when the open
        // fails.
        cc->on_close = api_upload_close_callback;
        cc->raw.on_data = api_upload_data_callback;
        cc->context = upload;
        bool busy = false;
        // Both sizes include a NUL, so the longest path plus the suffix fits with a byte to spare.
        char temp[sizeof(upload->path) + sizeof(UPLOAD_TEMP_SUFFIX)];
        if (openable && upload_journal_temp_path(path, temp, sizeof(temp))) {
            struct mg_fs* fs = http_fs_get();
            /* The same target is being uploaded on another connection. */
            busy = upload_journal_has(path) || file_is_busy(path);
            // The journal entry is made before the temporary file exists, so there is no moment at
            // which the file lies on the volume unrecorded.
            if (!busy && upload_journal_begin(path)) {
                make_parent(path);
                // Removes a leftover of the same name before the new file is opened.
                fs->rm(temp);
                upload->file = mg_fs_open(fs, temp, MG_FS_WRITE);
                /* Another upload to the same target holds its temporary file. */
                busy = upload->file == nullptr && http_fs_last_open_was_busy();
                // Only an upload that passed upload_journal_begin is abandoned. One refused as
                // busy above must not touch the entry that belongs to the other connection.
                if (upload->file == nullptr) {
                    upload_journal_abandon(path);
                }
            }
        }
        if (upload->file == nullptr) {
            if (busy) {
                http_api_reply_error(c, 409, FILE_BUSY_TEXT);
            } else {
                http_api_reply_error(c, 500, "Failed to open file for writing");
            }
            c->is_draining = 1;
        }
    }
    // Removes the request head, leaving in the buffer just the part of the body that came along
    // with it.
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    // Without its protocol handler Mongoose no longer parses this connection as HTTP, so the body
    // goes to the raw data hook instead of being collected as a message.
    c->pfn = nullptr;
    if (upload != nullptr) {
        // Handles body bytes that are already buffered. A small or empty body may bring no further
        // data event, and the upload would otherwise never finish.
        api_upload_data_callback(c, &c->recv);
    }
    return true;
}

bool api_storage_write_headers_callback(RuvoString* rest, struct mg_connection* c, struct mg_http_message* hm,
                                        void* context) {
    (void)context;
    if (!ruvo_string_empty(rest)) {
        return false;
    }
    char path[STORAGE_PATH_SIZE];
    bool valid = api_storage_parse_path(&hm->query, path, sizeof(path));
    return upload_headers(&STORAGE_WRITE, c, hm, valid ? path : nullptr, true);
}

struct ListState {
    RuvoString* members;
};

bool api_storage_list_callback(RuvoString* rest, struct mg_connection* c, struct mg_http_message* hm,
                               void* context) {
    (void)context;
    if (!ruvo_string_empty(rest)) {
        return false;
    }
    char path[STORAGE_PATH_SIZE];
    if (!api_storage_parse_path(&hm->query, path, sizeof(path))) {
        http_api_reply_error(c, 400, "Bad Request");
        return true;
    }
    Storage* storage = static_cast<Storage*>(ruvo_record_open(RECORD_STORAGE));
    File* dir = storage_file_alloc(storage);
    // Waits a limited time for a folder held by someone else; the error read next tells that case
    // (409) from other failures (400).
    bool opened = storage_dir_open_timeout(dir, path, HTTP_FS_BUSY_WAIT_MS);
    bool busy = !opened && storage_file_get_error(dir) == FSE_ALREADY_OPEN;
    if (opened) {
        RuvoString* members = ruvo_string_alloc();
        FileInfo info;
        char name[LIST_NAME_SIZE];
        // A folder "a" and a 5-byte file "b.txt" give
        // {"list":[{"type":"dir","name":"a"},{"type":"file","name":"b.txt","size":5}]}; an empty
        // folder gives {"list":[]}.
        while (storage_dir_read(dir, &info, name, sizeof(name))) {
            if (!ruvo_string_empty(members)) {
                ruvo_string_push_back(members, ',');
            }
            if (file_info_is_dir(&info)) {
                ruvo_string_cat_printf(members, "{\"type\":\"dir\",\"name\":\"%s\"}", name);
            } else {
                ruvo_string_cat_printf(members, "{\"type\":\"file\",\"name\":\"%s\",\"size\":%lu}", name,
                                       (unsigned long)(uint32_t)info.size);
            }
        }
        mg_http_reply(c, 200, HTTP_API_JSON_HEADERS, "{\"list\":[%s]}\n", ruvo_string_get_cstr(members));
        ruvo_string_free(members);
    }
    // Runs whether or not the open succeeded, and only after the error was read from the same
    // object.
    storage_dir_close(dir);
    storage_file_free(dir);
    ruvo_record_close(RECORD_STORAGE);
    if (busy) {
        http_api_reply_error(c, 409, FILE_BUSY_TEXT);
    } else if (!opened) {
        http_api_reply_error(c, 400, "Bad Request");
    }
    return true;
}

bool api_storage_read_callback(RuvoString* rest, struct mg_connection* c, struct mg_http_message* hm,
                               void* context) {
    (void)context;
    if (!ruvo_string_empty(rest)) {
        return false;
    }
    char path[STORAGE_PATH_SIZE];
    if (!api_storage_parse_path(&hm->query, path, sizeof(path)) || !storage_file_exists(path)) {
        http_api_reply_error(c, 400, "Bad Request");
        return true;
    }
    // Comes before the file is opened for any purpose, so a refused file gets 403 even while it is
    // busy.
    if (is_secret(path)) {
        RUVO_LOG_W(STORAGE_WRITE.tag, "Read of %s refused", path);
        http_api_reply_error(c, 403, "Forbidden");
        return true;
    }
    if (file_is_busy(path)) {
        http_api_reply_error(c, 409, FILE_BUSY_TEXT);
        return true;
    }
    // The fixed text takes 46 characters and the name at most 62, which fits into 128. The line
    // must end in CRLF because Mongoose puts it into the header block unchanged.
    char headers[STORAGE_PATH_SIZE + 64];
    snprintf(headers, sizeof(headers), "Content-Disposition: attachment; filename=\"%s\"\r\n", strrchr(path, '/') + 1);
    struct mg_http_serve_opts opts = {};
    opts.extra_headers = headers;
    opts.mime_types = "*=application/octet-stream";
    // Serves through the same file-system table that file_is_busy has just probed.
    opts.fs = http_fs_get();
    mg_http_serve_file(c, hm, path, &opts);
    return true;
}

bool api_storage_mkdir_callback(RuvoString* rest, struct mg_connection* c, struct mg_http_message* hm,
                                void* context) {
    (void)context;
    if (!ruvo_string_empty(rest)) {
        return false;
    }
    char path[STORAGE_PATH_SIZE];
    // A rejected path and a failed creation give the same 400.
    if (api_storage_parse_path(&hm->query, path, sizeof(path)) && http_fs_get()->mkd(path)) {
        http_api_reply_ok(c);
    } else {
        http_api_reply_error(c, 400, "Bad Request");
    }
    return true;
}

bool api_storage_delete_callback(RuvoString* rest, struct mg_connection* c, struct mg_http_message* hm,
                                 void* context) {
    (void)context;
    if (!ruvo_string_empty(rest)) {
        return false;
    }
    char path[STORAGE_PATH_SIZE];
    /* The volume itself holds the web UI and every application's data: never removed whole. */
    if (api_storage_parse_path(&hm->query, path, sizeof(path)) && strcmp(path, STORAGE_EXT_PATH_PREFIX) != 0 &&
        storage_simply_remove_recursive(path)) {
        http_api_reply_ok(c);
    } else {
        http_api_reply_error(c, 400, "Bad Request");
    }
    return true;
}

bool api_assets_upload_headers_callback(RuvoString* rest, struct mg_connection* c, struct mg_http_message* hm,
                                        void* context) {
    (void)context;
    if (!ruvo_string_empty(rest)) {
        return false;
    }
    char app_id[ASSET_NAME_SIZE];
    char file[ASSET_NAME_SIZE];
    int app_id_len = mg_http_get_var(&hm->query, "app_id", app_id, sizeof(app_id));
    int file_len = mg_http_get_var(&hm->query, "file", file, sizeof(file));
    // Negative means missing, undecodable or too long. The null path makes upload_headers answer
    // 400, whereas names that are present but not allowed give 500 further down.
    if (app_id_len < 0 || file_len < 0) {
        return upload_headers(&ASSETS_UPLOAD, c, hm, nullptr, false);
    }
    char path[ASSET_PATH_SIZE];
    // The lengths are passed along because a decoded "%00" puts a NUL inside a name, and a plain
    // string comparison would miss what follows it.
    bool sane = http_api_asset_path(app_id, (size_t)app_id_len, file, (size_t)file_len, path, sizeof(path));
    if (!sane) {
        /* Shown in the log as the client sent it, cut at a NUL. */
        snprintf(path, sizeof(path), "%s/%.*s/%.*s", ASSETS_ROOT, app_id_len, app_id, file_len, file);
    }
    return upload_headers(&ASSETS_UPLOAD, c, hm, path, sane);
}

bool api_assets_delete_callback(RuvoString* rest, struct mg_connection* c, struct mg_http_message* hm,
                                void* context) {
    (void)context;
    if (!ruvo_string_empty(rest)) {
        return false;
    }
    char app_id[ASSET_NAME_SIZE];
    int n = mg_http_get_var(&hm->query, "app_id", app_id, sizeof(app_id));
    char path[ASSET_PATH_SIZE];
    // The name must not be empty: the path would become "/ext/assets/" and the recursive removal
    // would take the assets of every application.
    if (n > 0 && http_api_path_is_single_name(app_id, (size_t)n)) {
        snprintf(path, sizeof(path), "%s/%.*s", ASSETS_ROOT, n, app_id);
        if (storage_simply_remove_recursive(path)) {
            http_api_reply_ok(c);
            return true;
        }
    }
    http_api_reply_error(c, 400, "Bad Request");
    return true;
}

// "write" has its callback in the headers slot, one place after the request slot used by the
// others, so it runs before the body has arrived.
const HttpHandler STORAGE_HANDLERS[] = {
    {"write", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, api_storage_write_headers_callback, nullptr,
     nullptr, nullptr},
    {"read", "GET", HttpHandlerCustom, nullptr, nullptr, api_storage_read_callback, nullptr, nullptr, nullptr,
     nullptr},
    {"remove", "DELETE", HttpHandlerCustom, nullptr, nullptr, api_storage_delete_callback, nullptr, nullptr,
     nullptr, nullptr},
    {"mkdir", "POST", HttpHandlerCustom, nullptr, nullptr, api_storage_mkdir_callback, nullptr, nullptr, nullptr,
     nullptr},
    {"list", "GET", HttpHandlerCustom, nullptr, nullptr, api_storage_list_callback, nullptr, nullptr, nullptr,
     nullptr},
};

// Both entries are named "upload" and are told apart by their method: POST stores a file, DELETE
// removes the whole folder of an application.
const HttpHandler ASSETS_HANDLERS[] = {
    {"upload", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, api_assets_upload_headers_callback, nullptr,
     nullptr, nullptr},
    {"upload", "DELETE", HttpHandlerCustom, nullptr, nullptr, api_assets_delete_callback, nullptr, nullptr, nullptr,
     nullptr},
};

} // namespace

extern "C" void* http_api_storage_alloc(void) {
    // Settles the journal before the table is handed out, so no upload can start through it
    // earlier. Asset uploads use the same journal, but their own alloc does not make this call.
    upload_journal_recover();
    return http_api_sub_table_alloc(STORAGE_HANDLERS, sizeof(STORAGE_HANDLERS) / sizeof(STORAGE_HANDLERS[0]));
}

extern "C" void http_api_storage_free(void* context) {
    http_api_sub_table_free(context);
}

extern "C" bool
http_api_storage_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiStorageCtx*>(context)->handlers, c, hm);
}

extern "C" bool
http_api_storage_hdr_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    // Entry for the headers phase, which is how "write" gets hold of the connection before its
    // body.
    return http_handle_headers(path, &static_cast<ApiStorageCtx*>(context)->handlers, c, hm);
}

extern "C" void* http_api_assets_alloc(void) {
    // Made up front because make_parent creates just one level, the application's own folder below
    // this one.
    storage_simply_mkdir(ASSETS_ROOT);
    return http_api_sub_table_alloc(ASSETS_HANDLERS, sizeof(ASSETS_HANDLERS) / sizeof(ASSETS_HANDLERS[0]));
}

extern "C" void http_api_assets_free(void* context) {
    http_api_sub_table_free(context);
}

extern "C" bool
http_api_assets_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiStorageCtx*>(context)->handlers, c, hm);
}

extern "C" bool
http_api_assets_hdr_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_headers(path, &static_cast<ApiStorageCtx*>(context)->handlers, c, hm);
}
