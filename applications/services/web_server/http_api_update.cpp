/* The "update" resource: a firmware update package (a tar archive with an "update.json"
 * manifest) streamed as the raw body to a temporary archive, unpacked into a staging folder,
 * checked, pointed at, and the device restarted into the update boot path once the reply is out
 * and the connection closed. */

#include "web_server_i.h"

#include <mongoose_glue.h>
#include <path/path.h>
#include <ruvo_hal_nvm.h>
#include <ruvo_hal_power.h>
#include <storage.h>
#include <tar/tar_archive.h>
#include <update_config.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#define TAG "HttpApiUpdate"

#define UPDATE_ROOT            STORAGE_EXT_PATH_PREFIX "/update"
#define UPDATE_MAX_SIZE        41943040u
#define UPDATE_NAME_BUFFER     32
#define UPDATE_DEFAULT_NAME    "firmware"
#define UPDATE_REBOOT_DELAY_MS 100
/* What a package may hold, read from its headers before anything is unpacked: an update is a
 * manifest and a few images, so thousands of tiny members are no package. */
#define UPDATE_MAX_ENTRIES     64
#define UPDATE_MAX_UNPACKED    UPDATE_MAX_SIZE
/* The package is checked on a thread of its own, so the server keeps answering meanwhile. */
#define UPDATE_CHECK_STACK     4096

namespace {

typedef struct {
    Storage* storage;
    RuvoString* package_name_param;
    /* The query variable could not be taken whole (too long or a bad escape). */
    bool package_name_invalid;
    RuvoString* temp_tar_path;
    RuvoString* final_staging_path;
    RuvoString* manifest_full_path;
    File* temp_tar_file_handle;
    size_t total_file_size;
    size_t received_file_size;
    bool file_fully_received;
    bool reboot_initiated;
    bool staging_dir_created;
    /* The package step's answer, made on the checking thread and sent from the server's. */
    int reply_status;
    char reply_text[160];
    unsigned long connection_id;
    /* Idle, then Checking while the checking thread owns the package step; Done once it has
     * answered, Abandoned when the connection closed meanwhile (the thread then cleans up). */
    std::atomic<int> check_state;
} HttpUpdateHandlerCtx;

enum { CheckIdle, CheckRunning, CheckDone, CheckAbandoned };

/* The temporary archive and the staging folders are shared by name: one upload at a time, and
 * none once one was accepted (its pointer names a staging folder) until the restart. Only the
 * server thread touches these. */
std::atomic<bool> upload_in_progress{false};
std::atomic<bool> update_accepted{false};
/* The one checking thread (one upload at a time), kept for the next. */
RuvoThread* package_checker = nullptr;

HttpUpdateHandlerCtx* alloc_raw_update_context(void) {
    HttpUpdateHandlerCtx* ctx = static_cast<HttpUpdateHandlerCtx*>(calloc(1, sizeof(HttpUpdateHandlerCtx)));
    ruvo_check(ctx != nullptr);
    new (&ctx->check_state) std::atomic<int>(CheckIdle);
    ctx->storage = static_cast<Storage*>(ruvo_record_open(RECORD_STORAGE));
    ctx->package_name_param = ruvo_string_alloc();
    ctx->temp_tar_path = ruvo_string_alloc_printf("%s/upload.tar", UPDATE_ROOT);
    ctx->final_staging_path = ruvo_string_alloc();
    ctx->manifest_full_path = ruvo_string_alloc();
    return ctx;
}

void close_temp_file(HttpUpdateHandlerCtx* ctx) {
    if (ctx->temp_tar_file_handle != nullptr) {
        storage_file_close(ctx->temp_tar_file_handle);
        storage_file_free(ctx->temp_tar_file_handle);
        ctx->temp_tar_file_handle = nullptr;
    }
}

void cleanup_directory_recursive(const char* path) {
    RUVO_LOG_I(TAG, "Cleaning up directory recursively: %s", path);
    storage_simply_remove_recursive(path);
}

void free_raw_update_context(HttpUpdateHandlerCtx* ctx) {
    close_temp_file(ctx);
    const char* temp = ruvo_string_get_cstr(ctx->temp_tar_path);
    if (storage_file_exists(temp)) {
        RUVO_LOG_I(TAG, "Cleaning up temp file: %s", temp);
        storage_simply_remove(temp);
    }
    if (ctx->staging_dir_created && !ctx->reboot_initiated) {
        RUVO_LOG_I(TAG, "Cleaning up staging directory: %s", ruvo_string_get_cstr(ctx->final_staging_path));
        storage_simply_remove_recursive(ruvo_string_get_cstr(ctx->final_staging_path));
    }
    ruvo_string_free(ctx->package_name_param);
    ruvo_string_free(ctx->temp_tar_path);
    ruvo_string_free(ctx->final_staging_path);
    ruvo_string_free(ctx->manifest_full_path);
    ruvo_record_close(RECORD_STORAGE);
    free(ctx);
}

/* One folder name directly in the update root, as the volume would store it: no separator of
 * either kind, not "." or "..", none of the characters the file system refuses, and no trailing
 * dot or blank (the file system would drop it and name another folder). */
bool is_single_folder_name(const char* name) {
    size_t len = strlen(name);
    if (len == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = (unsigned char)name[i];
        if (ch < 0x20 || ch == 0x7f || strchr("/\\\"*:<>?|", ch) != nullptr) {
            return false;
        }
    }
    return name[len - 1] != '.' && name[len - 1] != ' ';
}

void refuse(struct mg_connection* c, int status, const char* text) {
    http_api_reply_error(c, status, text);
    c->is_draining = 1;
}

/* The package step's refusal, sent once the step is over. */
void refuse(HttpUpdateHandlerCtx* ctx, int status, const char* text) {
    ctx->reply_status = status;
    snprintf(ctx->reply_text, sizeof(ctx->reply_text), "%s", text);
}

/* Runs once the whole archive is in, on the checking thread: false after a refusal (its answer
 * recorded). */
bool handle_completed_upload_and_reboot(HttpUpdateHandlerCtx* ctx) {
    RUVO_LOG_I(TAG, "File upload complete. Processing update package.");
    const char* name = ruvo_string_get_cstr(ctx->package_name_param);
    if (ruvo_string_empty(ctx->package_name_param) && !ctx->package_name_invalid) {
        RUVO_LOG_E(TAG, "Package name is empty, cannot proceed.");
        refuse(ctx, 400, "Bad Request");
        return false;
    }
    if (ctx->package_name_invalid || !is_single_folder_name(name)) {
        RUVO_LOG_E(TAG, "Package name is not a single folder name");
        refuse(ctx, 400, "Bad Request");
        return false;
    }
    path_concat(UPDATE_ROOT, name, ctx->final_staging_path);
    const char* staging = ruvo_string_get_cstr(ctx->final_staging_path);
    RUVO_LOG_I(TAG, "Final staging path: %s", staging);
    if (storage_dir_exists(staging)) {
        cleanup_directory_recursive(staging);
    }
    if (!storage_simply_mkdir(staging)) {
        RUVO_LOG_E(TAG, "Failed to create package directory: %s", staging);
        refuse(ctx, 500, "Failed to create package directory for update.");
        return false;
    }
    ctx->staging_dir_created = true;

    TarArchive* archive = tar_archive_alloc(ctx->storage);
    /* Nothing else writes the fresh staging folder: a member that does not open fails at once. */
    tar_archive_set_open_tries(archive, 1);
    const char* temp = ruvo_string_get_cstr(ctx->temp_tar_path);
    bool unpacked = false;
    TarArchiveTotals totals = {};
    if (!tar_archive_open(archive, temp, TarOpenModeRead)) {
        RUVO_LOG_E(TAG, "Failed to open TAR file %s", temp);
    } else if (!tar_archive_get_totals(archive, &totals)) {
        RUVO_LOG_E(TAG, "Failed to unpack TAR contents to %s", staging);
    } else if (totals.entries > UPDATE_MAX_ENTRIES || totals.bytes > UPDATE_MAX_UNPACKED) {
        RUVO_LOG_E(TAG, "Package holds %lu entries of %llu bytes, more than %u entries or %u bytes",
                   (unsigned long)totals.entries, (unsigned long long)totals.bytes, UPDATE_MAX_ENTRIES,
                   UPDATE_MAX_UNPACKED);
        tar_archive_free(archive);
        refuse(ctx, 413, "Update package too large.");
        return false;
    } else if (!tar_archive_unpack_to(archive, staging, nullptr)) {
        RUVO_LOG_E(TAG, "Failed to unpack TAR contents to %s", staging);
    } else {
        unpacked = true;
    }
    tar_archive_free(archive);
    if (!unpacked) {
        refuse(ctx, 500, "Failed to unpack update TAR.");
        return false;
    }

    ruvo_string_printf(ctx->manifest_full_path, "%s/%s", staging, "update.json");
    const char* manifest = ruvo_string_get_cstr(ctx->manifest_full_path);
    if (!storage_file_exists(manifest)) {
        RUVO_LOG_E(TAG, "Manifest file not found: %s", manifest);
        refuse(ctx, 400, "Bad Request");
        return false;
    }
    RUVO_LOG_I(TAG, "Manifest found: %s", manifest);

    UpdateConfig* config = update_config_alloc();
    UpdateConfigValidation validation = update_config_load(config, manifest);
    update_config_free(config);
    if (validation != UpdateConfigValidationOK) {
        const char* text = update_config_validation_get_error_str(validation);
        RUVO_LOG_E(TAG, "Update package validation failed: %s (Code: %d)", text, (int)validation);
        char reply[128];
        snprintf(reply, sizeof(reply), "Update package validation failed: %s", text);
        refuse(ctx, 400, reply);
        return false;
    }
    RUVO_LOG_I(TAG, "Update package validation successful.");
    if (!update_config_write_pointer_file(ctx->storage, manifest)) {
        RUVO_LOG_E(TAG, "Failed to write update pointer file.");
        refuse(ctx, 500, "Failed to finalize update configuration.");
        return false;
    }
    RUVO_LOG_I(TAG, "Update pointer file written successfully.");

    ruvo_hal_nvm_set_boot_mode(RuvoHalNvmBootModeUpdate);
    ctx->reboot_initiated = true;
    update_accepted = true;
    RUVO_LOG_I(TAG, "Reboot pending");
    ctx->reply_status = 200;
    return true;
}

void reboot_after_close() {
    RUVO_LOG_I(TAG, "Rebooting device now after response sent and connection closed.");
    ruvo_delay_ms(UPDATE_REBOOT_DELAY_MS);
    ruvo_hal_power_reset();
}

int32_t package_check_thread(void* context) {
    HttpUpdateHandlerCtx* ctx = static_cast<HttpUpdateHandlerCtx*>(context);
    if (!handle_completed_upload_and_reboot(ctx)) {
        RUVO_LOG_E(TAG, "on_data: package handling failed.");
    }
    int running = CheckRunning;
    if (ctx->check_state.compare_exchange_strong(running, CheckDone)) {
        mg_wakeup(web_srv_get_mgr(), ctx->connection_id, nullptr, 0);
        return 0;
    }
    /* The connection went while the package was checked: what it staged goes, unless it was
     * accepted (the boot mode already says Update). */
    bool reboot = ctx->reboot_initiated;
    free_raw_update_context(ctx);
    upload_in_progress = false;
    if (reboot) {
        reboot_after_close();
    }
    return 0;
}

/* The answer of the package step, back on the server's thread. */
void http_api_update_on_wakeup(struct mg_connection* c, const void* data, size_t len) {
    (void)data;
    (void)len;
    HttpUpdateHandlerCtx* ctx = static_cast<HttpUpdateHandlerCtx*>(http_connection_context(c)->context);
    if (ctx == nullptr || ctx->check_state.load() != CheckDone) {
        return;
    }
    if (ctx->reply_status == 200) {
        update_accepted = true;
        mg_http_reply(c, 200, HTTP_API_JSON_HEADERS,
                      "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n");
        c->is_draining = 1;
    } else {
        refuse(c, ctx->reply_status, ctx->reply_text);
    }
}

void start_package_check(struct mg_connection* c, HttpUpdateHandlerCtx* ctx) {
    if (package_checker == nullptr) {
        package_checker = ruvo_thread_alloc_ex("UpdateCheck", UPDATE_CHECK_STACK, package_check_thread, nullptr);
    } else if (ruvo_thread_get_state(package_checker) != RuvoThreadStateStopped) {
        /* The last check has answered and is on its way out. */
        ruvo_thread_join(package_checker);
    }
    ctx->connection_id = c->id;
    ctx->check_state = CheckRunning;
    http_connection_context(c)->on_wakeup = http_api_update_on_wakeup;
    ruvo_thread_set_context(package_checker, ctx);
    ruvo_thread_start(package_checker);
}

void http_api_update_on_data_cb(struct mg_connection* c, struct mg_iobuf* recv) {
    ConnectionContext* cc = http_connection_context(c);
    HttpUpdateHandlerCtx* ctx = static_cast<HttpUpdateHandlerCtx*>(cc->context);
    if (recv->len == 0) {
        return;
    }
    if (ctx != nullptr && ctx->check_state.load() != CheckIdle) {
        /* Bytes beyond the body while the package is checked. */
        mg_iobuf_del(recv, 0, recv->len);
        return;
    }
    if (ctx == nullptr || ctx->temp_tar_file_handle == nullptr) {
        RUVO_LOG_E(TAG, "on_data: Context or file handle invalid/closed. Draining.");
        mg_iobuf_del(recv, 0, recv->len);
        c->is_draining = 1;
        return;
    }
    size_t len = recv->len;
    RUVO_LOG_D(TAG, "on_data: Received %zu bytes. Total received: %zu / %zu", len, ctx->received_file_size + len,
               ctx->total_file_size);
    if (len > ctx->total_file_size - ctx->received_file_size) {
        RUVO_LOG_E(TAG, "on_data: Received more data than expected. Expected %zu, got %zu more.", ctx->total_file_size,
                   ctx->received_file_size + len - ctx->total_file_size);
        close_temp_file(ctx);
        refuse(c, 413, "Payload Too Large");
        mg_iobuf_del(recv, 0, recv->len);
        return;
    }
    size_t written = storage_file_write(ctx->temp_tar_file_handle, recv->buf, len);
    if (written != len) {
        RUVO_LOG_E(TAG, "on_data: Failed to write data to temp TAR file. Wrote %zu of %zu.", written, len);
        close_temp_file(ctx);
        refuse(c, 500, "Failed to save update package (write error).");
        mg_iobuf_del(recv, 0, recv->len);
        return;
    }
    ctx->received_file_size += written;
    mg_iobuf_del(recv, 0, len);
    if (ctx->received_file_size < ctx->total_file_size) {
        return;
    }
    RUVO_LOG_I(TAG, "on_data: All data received (%zu bytes)", ctx->received_file_size);
    close_temp_file(ctx);
    ctx->file_fully_received = true;
    start_package_check(c, ctx);
}

void http_api_update_on_close_cb(struct mg_connection* c) {
    RUVO_LOG_D(TAG, "on_close");
    ConnectionContext* cc = http_connection_context(c);
    HttpUpdateHandlerCtx* ctx = static_cast<HttpUpdateHandlerCtx*>(cc->context);
    bool reboot = false;
    int running = CheckRunning;
    if (ctx != nullptr && ctx->check_state.compare_exchange_strong(running, CheckAbandoned)) {
        /* The checking thread still owns the context and cleans up after itself. */
        ctx = nullptr;
    } else if (ctx != nullptr) {
        reboot = ctx->reboot_initiated;
        free_raw_update_context(ctx);
        upload_in_progress = false;
    }
    cc->raw.on_data = nullptr;
    cc->on_close = nullptr;
    cc->on_wakeup = nullptr;
    cc->context = nullptr;
    if (reboot) {
        reboot_after_close();
    }
}

/* Refuses in the headers phase: the reply, then the connection ends without reading the body. */
bool refuse_headers(struct mg_connection* c, struct mg_http_message* hm, HttpUpdateHandlerCtx* ctx, int status,
                    const char* text) {
    if (ctx != nullptr) {
        free_raw_update_context(ctx);
    }
    http_api_reply_error(c, status, text);
    http_refuse_request(c, hm);
    return true;
}

} // namespace

extern "C" bool
http_api_update_hdr_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    (void)context;
    if (!ruvo_string_empty(path)) {
        return false;
    }
    RUVO_LOG_I(TAG, "on_headers: Received update request for URI: %.*s", (int)hm->uri.len, hm->uri.buf);
    if (upload_in_progress || update_accepted) {
        RUVO_LOG_W(TAG, "on_headers: Update already in progress");
        return refuse_headers(c, hm, nullptr, 409, "Update already in progress");
    }
    HttpUpdateHandlerCtx* ctx = alloc_raw_update_context();

    char name[UPDATE_NAME_BUFFER];
    int name_len = mg_http_get_var(&hm->query, "name", name, sizeof(name));
    if (name_len >= 0 && memchr(name, '\0', (size_t)name_len) != nullptr) {
        ctx->package_name_invalid = true;
        RUVO_LOG_W(TAG, "on_headers: Update package name not usable");
    } else if (name_len >= 0) {
        ruvo_string_set_str(ctx->package_name_param, name);
        RUVO_LOG_I(TAG, "on_headers: Update package name from query: '%s'", name);
    } else if (name_len == -1) {
        ruvo_string_set_str(ctx->package_name_param, UPDATE_DEFAULT_NAME);
        RUVO_LOG_I(TAG, "on_headers: Update package name not provided, using default: '%s'", UPDATE_DEFAULT_NAME);
    } else {
        ctx->package_name_invalid = true;
        RUVO_LOG_W(TAG, "on_headers: Update package name not usable");
    }

    ctx->total_file_size = hm->body.len;
    if (ctx->total_file_size == 0) {
        RUVO_LOG_W(TAG, "on_headers: Content-Length is 0 or missing/invalid. No file to upload?");
        return refuse_headers(c, hm, ctx, 400, "Bad Request");
    }
    if (ctx->total_file_size > UPDATE_MAX_SIZE) {
        RUVO_LOG_E(TAG, "on_headers: File size %zu exceeds max %u.", ctx->total_file_size, UPDATE_MAX_SIZE);
        return refuse_headers(c, hm, ctx, 413, "Payload Too Large");
    }
    RUVO_LOG_I(TAG, "on_headers: Expecting file of size: %zu bytes", ctx->total_file_size);

    if (!storage_dir_exists(UPDATE_ROOT) && !storage_simply_mkdir(UPDATE_ROOT)) {
        RUVO_LOG_E(TAG, "on_headers: Failed to create staging root directory: %s", UPDATE_ROOT);
        return refuse_headers(c, hm, ctx, 500, "Failed to create update staging directory.");
    }
    const char* temp = ruvo_string_get_cstr(ctx->temp_tar_path);
    if (storage_file_exists(temp)) {
        storage_simply_remove(temp);
    }
    ctx->temp_tar_file_handle = storage_file_alloc(ctx->storage);
    /* Never waits long for another opener of the archive (a shell): the server serves everyone. */
    if (!storage_file_open_timeout(ctx->temp_tar_file_handle, temp, FSAM_WRITE, FSOM_CREATE_ALWAYS,
                                   HTTP_FS_BUSY_WAIT_MS)) {
        RUVO_LOG_E(TAG, "on_headers: Failed to open temp TAR file for writing: %s", temp);
        if (storage_file_get_error(ctx->temp_tar_file_handle) == FSE_ALREADY_OPEN) {
            return refuse_headers(c, hm, ctx, 409, "File is busy");
        }
        return refuse_headers(c, hm, ctx, 500, "Failed to save update package (file open error).");
    }
    RUVO_LOG_I(TAG, "on_headers: Opened temp TAR file for writing: %s", temp);

    upload_in_progress = true;
    ConnectionContext* cc = http_connection_context(c);
    cc->raw.on_data = http_api_update_on_data_cb;
    cc->on_close = http_api_update_on_close_cb;
    cc->context = ctx;
    /* The body bytes behind the head are the first data. */
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    c->pfn = nullptr;
    http_api_update_on_data_cb(c, &c->recv);
    return true;
}
