#pragma once

/* The downloader: "fetch <url> [path]" gets one URL with an HTTP/1.0 GET (over TLS for
 * "https") on a thread "FetchClient" of its own, and prints the response or saves its body to a
 * file on "/ext" or "/bkp" with a progress line. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <containers/pipe.h>

#include "core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FETCH_CA_BUNDLE "/ext/apps_assets/ca/cacert.pem"
#define FETCH_USER_AGENT                                                                        \
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" \
    "138.0.0.0 Safari/537.36"
/* Kernel ticks: connect and TLS handshake, the response head, and silence after it. */
#define FETCH_CONNECT_TIMEOUT_MS 15000U
#define FETCH_HEAD_TIMEOUT_MS    30000U
#define FETCH_IDLE_TIMEOUT_MS    30000U

typedef struct {
    size_t total_download_size; /* announced by Content-Length, 0 when not announced */
    size_t received_download_size;
    float speed_bytes_per_sec;
} FetchClientStatus;

typedef struct FetchClient FetchClient;

/* Callbacks run on the "FetchClient" thread. */
typedef void (*FetchClientDataCallback)(const uint8_t* data, size_t size, void* context);
typedef void (*FetchClientErrorCallback)(const char* text, void* context);
typedef void (*FetchClientStatusCallback)(const FetchClientStatus* status, void* context);

FetchClient* fetch_client_alloc(void);
/* Only while no download runs. */
void fetch_client_free(FetchClient* client);
void fetch_client_set_context(FetchClient* client, void* context);
void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientDataCallback callback);
void fetch_client_set_callback_header(FetchClient* client, FetchClientDataCallback callback);
void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback);
void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback);
/* A response status outside 200-299 ends the download through the error callback. */
void fetch_client_set_fail_on_status(FetchClient* client, bool fail);
/* Only while no download runs. */
void fetch_client_run(FetchClient* client, const char* url);
bool fetch_client_is_processing_done(FetchClient* client);
/* Any thread: the download ends at the client's next poll. */
void fetch_client_cancel(FetchClient* client);

typedef struct FetchFileSave FetchFileSave;

/* The file made fresh (an old one removed); none for a path outside "/ext" and "/bkp" or a
 * folder or file that cannot be made. */
FetchFileSave* fetch_file_save_alloc(const char* path);
bool fetch_file_save_write(FetchFileSave* save, const uint8_t* data, size_t size);
void fetch_file_save_remove(FetchFileSave* save);
void fetch_file_save_free(FetchFileSave* save);

/* The "fetch" command. */
void fetch_command(PipeSide* pipe, RuvoString* args, void* context);

/* The value of a Content-Length header: digits only, within size_t. */
bool fetch_parse_content_length(const char* text, size_t len, size_t* out);

#ifdef __cplusplus
}
#endif
