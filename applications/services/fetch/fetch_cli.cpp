/* The "fetch" command: the client thread produces (bytes, status), this thread prints. */

#include "fetch.h"

#include <cli/cli_args.h>
#include <cli/cli_command.h>

#include "core/check.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/stream_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The buffer takes response bytes when no path is given, while the status queue is filled only
// when saving to a file. Both are bounded, and the client thread waits when one is full, so the
// download can't run ahead of the printing.
#define FETCH_BUFFER_SIZE       4096
#define FETCH_STATUS_QUEUE_SIZE 10
#define FETCH_STATUS_WAIT_MS    200
#define FETCH_DRAIN_CHUNK       256
// Longer error texts are cut to 319 characters and the terminator by snprintf.
#define FETCH_ERROR_TEXT_SIZE   320

namespace {

// Shared by the client thread and the command. It must outlive the client thread, because the
// client's callbacks get it as their context.
typedef struct {
    RuvoStreamBuffer* buffer_rx;
    FetchClient* fetch_client;
    RuvoMessageQueue* status_queue;
    FetchFileSave* file_save;
    /* Set under error_lock once error_text holds the first error; read without the lock on the
     * client's thread and by the command: atomic accesses, the store publishing the text. */
    bool error;
    /* The first error's text, printed by the command outside the byte filter. */
    RuvoMutex* error_lock;
    char error_text[FETCH_ERROR_TEXT_SIZE];
} Fetch;

// A send may take only part of the data, so the loop goes on from where it stopped. With the
// buffer full it waits for the command to drain, which is why fetch_url keeps reading even after a
// cancel.
void fetch_buffer_put(Fetch* fetch, const uint8_t* data, size_t size) {
    while (size > 0) {
        const size_t sent = ruvo_stream_buffer_send(fetch->buffer_rx, data, size, RuvoWaitForever);
        data += sent;
        size -= sent;
    }
}

void fetch_on_bytes(const uint8_t* data, size_t size, void* context) {
    fetch_buffer_put(static_cast<Fetch*>(context), data, size);
}

bool fetch_has_error(Fetch* fetch) {
    return __atomic_load_n(&fetch->error, __ATOMIC_ACQUIRE);
}

// The first error wins. After a failed write the cancelled client reports an error of its own when
// it closes, and that one must not replace the real cause. The flag is stored after the text, so
// whoever sees it set can read error_text without the lock.
void fetch_on_error(const char* text, void* context) {
    Fetch* fetch = static_cast<Fetch*>(context);
    ruvo_check(ruvo_mutex_acquire(fetch->error_lock, RuvoWaitForever) == RuvoStatusOk);
    if (!fetch_has_error(fetch))
        snprintf(fetch->error_text, sizeof(fetch->error_text), "%s", text);
    __atomic_store_n(&fetch->error, true, __ATOMIC_RELEASE);
    ruvo_mutex_release(fetch->error_lock);
}

// Once an error is set, later pieces are dropped, so nothing is appended after a gap in the file.
void fetch_on_file_data(const uint8_t* data, size_t size, void* context) {
    Fetch* fetch = static_cast<Fetch*>(context);
    if (fetch_has_error(fetch))
        return;
    /* Lost data fails the download. */
    if (!fetch_file_save_write(fetch->file_save, data, size)) {
        fetch_on_error("Failed to write to the file", fetch);
        fetch_client_cancel(fetch->fetch_client);
    }
}

void fetch_on_status(const FetchClientStatus* status, void* context) {
    Fetch* fetch = static_cast<Fetch*>(context);
    ruvo_message_queue_put(fetch->status_queue, status, RuvoWaitForever);
}

void fetch_print_usage(void) {
    printf("%s\n", "Usage:\r");
    printf("%s\n",
           "fetch <url> [path] - url: an http or https address with an optional port; path: a file on /ext or "
           "/bkp to save the response to\r");
}

void fetch_print_status(const FetchClientStatus* status) {
    const float speed = status->speed_bytes_per_sec / 1024.0f;
    if (status->total_download_size > 0) {
        const size_t total = status->total_download_size;
        const size_t received = status->received_download_size;
        // Above 2048 bytes both figures are shown in whole kB. For 3000 of 4000 bytes the line
        // shows 2kB/3kB, 75% and 3000 * 20 / 4000 = 15 of the 20 bars. The client never counts
        // past the announced length, so bars stays at 20 or below.
        const bool kb = total > 2048;
        const size_t shown_received = kb ? received / 1024 : received;
        const size_t shown_total = kb ? total / 1024 : total;
        const char* unit = kb ? "kB" : "B";
        const size_t bars = received * 20 / total;
        char bar[21];
        for (size_t i = 0; i < 20; i++)
            bar[i] = i < bars ? '=' : ' ';
        bar[20] = '\0';
        printf("\033[42m\033[30m\rDownloaded: [%3d%%]\033[0m [", (int)(received * 100 / total));
        printf("%s] %8.2f kB/s, %zu%s/%zu%s        ", bar, (double)speed, shown_received, unit, shown_total, unit);
    } else {
        // Without an announced length there is nothing to divide by, so only the speed and the
        // amount are shown.
        printf("\033[42m\033[30m\rDownloaded: \033[0m%8.2fkB/s, Total: %zukB        ", (double)speed,
               status->received_download_size / 1024);
    }
    // The line ends without a newline so that the next status can overwrite it after its \r. The
    // flush makes it appear now.
    fflush(stdout);
}

/* Server bytes as they may reach a terminal: line ends and bytes from 32 on (UTF-8 included),
 * but no control byte and no DEL. */
void fetch_print_filtered(const uint8_t* data, size_t size) {
    // A byte that is not let through is shown in hex: an escape byte, 27, prints as " [1b] " and
    // can't start a terminal sequence.
    for (size_t i = 0; i < size; i++) {
        const uint8_t b = data[i];
        if (b == 10 || b == 13 || (b >= 32 && b != 127))
            putchar(b);
        else
            printf(" [%02x] ", b);
    }
    fflush(stdout);
}

// Runs one download and returns only when the client thread has ended. A null path prints the head
// and body to the terminal, otherwise the body alone goes to the file.
void fetch_url(PipeSide* pipe, const char* url, const char* path) {
    Fetch* fetch = static_cast<Fetch*>(calloc(1, sizeof(Fetch)));
    ruvo_check(fetch);
    if (path != nullptr) {
        // The file is made before anything else is allocated, so this failure has only the Fetch
        // itself to release and no connection is opened.
        fetch->file_save = fetch_file_save_alloc(path);
        if (fetch->file_save == nullptr) {
            printf("\033[31mError: Failed to open file %s\r\n\033[0m", path);
            free(fetch);
            return;
        }
    }
    fetch->buffer_rx = ruvo_stream_buffer_alloc(FETCH_BUFFER_SIZE, 1);
    fetch->status_queue = ruvo_message_queue_alloc(FETCH_STATUS_QUEUE_SIZE, sizeof(FetchClientStatus));
    fetch->error_lock = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    fetch->fetch_client = fetch_client_alloc();
    FetchClient* client = fetch->fetch_client;
    fetch_client_set_context(client, fetch);
    fetch_client_set_callback_error(client, fetch_on_error);
    if (fetch->file_save != nullptr) {
        fetch_client_set_callback_raw_data(client, fetch_on_file_data);
        fetch_client_set_callback_status(client, fetch_on_status);
        // An error page must not end up saved as the file. In terminal mode this stays off, and
        // the page is printed like any other body.
        fetch_client_set_fail_on_status(client, true);
    } else {
        fetch_client_set_callback_raw_data(client, fetch_on_bytes);
        fetch_client_set_callback_header(client, fetch_on_bytes);
    }
    fetch_client_run(client, url);

    static const char spinner[] = {'|', '/', '-', '\\'};
    size_t spin = 0;
    bool received_any = false;
    bool waiting_shown = false;
    bool cancelled = false;
    uint8_t chunk[FETCH_DRAIN_CHUNK];
    /* Ctrl-C or a closed terminal: the client is asked to close, and what it still hands over is
     * drained (it waits on the buffer and the queue) but no longer printed. */
    auto check_stop = [&]() {
        if (!cancelled && cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            cancelled = true;
            fetch_client_cancel(client);
        }
    };
    // The order of the two tests matters: the buffer is looked at only once the client has ended,
    // when nothing more can be added. The other way round, bytes sent between the two tests could
    // be lost.
    while (!fetch_client_is_processing_done(client) || ruvo_stream_buffer_bytes_available(fetch->buffer_rx) > 0) {
        check_stop();
        FetchClientStatus status;
        // When printing to the terminal no status is ever queued, so this wait simply paces the
        // loop: up to 200 ms, then the buffer is drained.
        if (ruvo_message_queue_get(fetch->status_queue, &status, FETCH_STATUS_WAIT_MS) == RuvoStatusOk) {
            received_any = true;
            fetch_print_status(&status);
            continue;
        }
        const size_t waiting = ruvo_stream_buffer_bytes_available(fetch->buffer_rx);
        if (!received_any && waiting == 0) {
            // The spinner turns only until the first status or byte arrives.
            printf("\rWaiting... %c", spinner[spin++ % 4]);
            fflush(stdout);
            waiting_shown = true;
            continue;
        }
        if (waiting > 0 && !received_any && waiting_shown) {
            printf("\r                      \r");
            waiting_shown = false;
        }
        received_any = received_any || waiting > 0;
        size_t n;
        // A zero timeout takes just what is there. A full buffer of 4096 bytes comes out in 16
        // pieces.
        while ((n = ruvo_stream_buffer_receive(fetch->buffer_rx, chunk, sizeof(chunk), 0)) > 0) {
            /* A body that never pauses keeps this loop going: the check goes with every piece
             * (a broken pipe slows each print down to its state check). */
            check_stop();
            if (!cancelled)
                fetch_print_filtered(chunk, n);
        }
    }
    /* Statuses still queued when the client ended. */
    FetchClientStatus status;
    bool last = false;
    // Each status line overwrites the one before, so only the newest is worth printing.
    while (ruvo_message_queue_get(fetch->status_queue, &status, 0) == RuvoStatusOk)
        last = true;
    if (last)
        fetch_print_status(&status);
    printf("%s\n", "\r");
    const bool failed = fetch_has_error(fetch);
    // A cancel in terminal mode is what the user asked for, so the client's resulting error is not
    // shown. When saving, it is printed before the file is removed.
    if (failed && !(cancelled && fetch->file_save == nullptr))
        printf("\033[31mError: \033[0m%s\r\n", fetch->error_text);
    if (fetch->file_save != nullptr) {
        if (failed || cancelled) {
            fetch_file_save_remove(fetch->file_save);
            printf("\033[31mError: Failed to save file to %s\r\n\033[0m", path);
        } else {
            printf("\033[32mFile successfully saved to %s\r\n\033[0m", path);
        }
        fetch_file_save_free(fetch->file_save);
    }
    // The client goes first: freeing it joins its thread, which used the buffer, the queue and the
    // lock released below.
    fetch_client_free(client);
    ruvo_stream_buffer_free(fetch->buffer_rx);
    ruvo_message_queue_free(fetch->status_queue);
    ruvo_mutex_free(fetch->error_lock);
    free(fetch);
}

} // namespace

extern "C" void fetch_command(PipeSide* pipe, RuvoString* args, void* context) {
    (void)context;
    RuvoString* url = ruvo_string_alloc();
    RuvoString* path = ruvo_string_alloc();
    if (!args_read_string_and_trim(args, url)) {
        fetch_print_usage();
    } else {
        if (strstr(ruvo_string_get_cstr(url), "://") == nullptr) {
            RuvoString* full = ruvo_string_alloc_printf("http://%s", ruvo_string_get_cstr(url));
            ruvo_string_set(url, full);
            ruvo_string_free(full);
        }
        const bool save = args_read_string_and_trim(args, path);
        fetch_url(pipe, ruvo_string_get_cstr(url), save ? ruvo_string_get_cstr(path) : nullptr);
    }
    ruvo_string_free(url);
    ruvo_string_free(path);
}
