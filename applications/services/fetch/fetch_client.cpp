/* The "FetchClient" thread: one GET per run on its own event manager, every phase bounded. */

#include "fetch.h"

#include <mongoose.h>
#include <mongoose_glue.h>
#include <network.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TAG "FetchClient"

#define FETCH_CLIENT_STACK   8192U
// The longest sleep of one poll. Cancel and deadlines are tested in the poll event, so either may
// be noticed about a second late.
#define FETCH_POLL_MS        1000
// A running speed is worked out at every 12th piece of body, not at each one, to keep status
// callbacks few.
#define FETCH_SPEED_EVERY    12

// Reusable for one run after another. Between runs the caller's thread owns the fields. During a
// run the client's thread does, except for cancel and the is_processing_semaphore count.
struct FetchClient {
    RuvoThread* thread;
    struct mg_mgr mgr;
    // Count 1 while idle. The thread takes it at the start of a run, and fetch_client_done gives
    // it back to end the poll loop.
    RuvoSemaphore* done_poll_semaphore;
    // Count 1 while idle, 0 from fetch_client_run until the thread has stopped.
    RuvoSemaphore* is_processing_semaphore;
    RuvoString* url;
    FetchClientStatus status;
    // Start of the current speed window, moved forward with each running status.
    // started_download_ticks stays at the head's arrival, for the final average.
    uint32_t started_raw_ticks;
    uint32_t started_download_ticks;
    size_t delta_received_bytes;
    uint32_t count_receive_packets;
    FetchClientDataCallback callback_raw_data;
    FetchClientDataCallback callback_header;
    FetchClientErrorCallback callback_error;
    FetchClientStatusCallback callback_status;
    void* context;
    bool fail_on_status;
    bool cancel; /* set by the caller's thread, polled by the client's: atomic accesses */

    /* One download's state, on the client's thread. */
    bool head_seen;
    bool finished; /* the body is complete or the download failed: nothing more is passed on */
    bool done_given;
    bool errored;
    uint64_t deadline; /* mg_millis of the current phase's end */
};

namespace {

// Reports at most one error per run. Setting finished as well makes later body bytes be dropped
// and keeps the close event from reporting a final status.
void fetch_client_error(FetchClient* client, const char* text) {
    if (client->errored)
        return;
    client->errored = true;
    client->finished = true;
    if (client->callback_error)
        client->callback_error(text, client->context);
}

// Several paths can end a run, and the semaphore holds at most one count, so only the first call
// releases it.
void fetch_client_done(FetchClient* client) {
    if (!client->done_given) {
        client->done_given = true;
        ruvo_semaphore_release(client->done_poll_semaphore);
    }
}

// The added tick keeps the result above zero when both readings fall in the same tick. 499 ticks
// apart gives 500 / 1000 = 0.5 s. The unsigned subtraction also holds across a wrap of the tick
// counter.
float seconds_since(uint32_t ticks) {
    return (float)(ruvo_get_tick() - ticks + 1) / 1000.0f;
}

void fetch_client_final_status(FetchClient* client) {
    // The last status carries the average over the whole body, where the running ones carry the
    // speed of their own window.
    client->status.speed_bytes_per_sec =
        (float)client->status.received_download_size / seconds_since(client->started_download_ticks);
    if (client->callback_status)
        client->callback_status(&client->status, client->context);
}

/* What waits in the receive buffer after the head is body: passed on up to the announced
 * length, the rest dropped. */
void fetch_client_update_on_data_cb(struct mg_connection* c, FetchClient* client) {
    size_t n = c->recv.len;
    if (client->finished) {
        mg_iobuf_del(&c->recv, 0, n);
        return;
    }
    const size_t total = client->status.total_download_size;
    // With 1000 bytes announced, 900 received and 300 waiting, n becomes 100. The subtraction
    // can't wrap, because this cap keeps the received count at or below the total.
    if (total > 0 && n > total - client->status.received_download_size)
        n = total - client->status.received_download_size;
    if (n > 0) {
        client->status.received_download_size += n;
        client->delta_received_bytes += n;
        if (++client->count_receive_packets % FETCH_SPEED_EVERY == 0) {
            client->status.speed_bytes_per_sec =
                (float)client->delta_received_bytes / seconds_since(client->started_raw_ticks);
            client->started_raw_ticks = ruvo_get_tick();
            client->delta_received_bytes = 0;
            if (client->callback_status)
                client->callback_status(&client->status, client->context);
        }
        // The callback gets a pointer into the receive buffer, which is emptied just below, so it
        // must use or copy the data before it returns. It may block here when the command's buffer
        // is full.
        if (client->callback_raw_data)
            client->callback_raw_data(c->recv.buf, n, client->context);
    }
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    // Set after the callback, so time spent waiting for a slow reader does not count as silence
    // from the server.
    client->deadline = mg_millis() + FETCH_IDLE_TIMEOUT_MS;
    // The cap above makes this an exact match. With no announced length the total is 0 and the
    // body ends when the connection closes.
    if (total > 0 && client->status.received_download_size == total) {
        client->finished = true;
        fetch_client_final_status(client);
        c->is_draining = 1;
    }
}

/* False (and the error reported) for a malformed Content-Length or two that differ. */
bool fetch_client_take_length(FetchClient* client, struct mg_http_message* hm) {
    bool have = false;
    size_t length = 0;
    for (size_t i = 0; i < MG_MAX_HTTP_HEADERS && hm->headers[i].name.len > 0; i++) {
        if (mg_strcasecmp(hm->headers[i].name, mg_str("Content-Length")) != 0)
            continue;
        size_t value = 0;
        // The same length given twice is accepted, while 5 and then 6 is refused, since the end of
        // the body would be ambiguous.
        if (!fetch_parse_content_length(hm->headers[i].value.buf, hm->headers[i].value.len, &value) ||
            (have && value != length)) {
            fetch_client_error(client, "Malformed Content-Length");
            return false;
        }
        have = true;
        length = value;
    }
    client->status.total_download_size = have ? length : 0;
    return true;
}

/* A server's text for the device's own red line: no control bytes reach the terminal. */
void copy_printable(char* out, size_t out_size, struct mg_str text) {
    size_t n = 0;
    // One place is kept for the terminator: an out_size of 4 takes at most 3 characters. out_size
    // must be at least 1.
    for (size_t i = 0; i < text.len && n + 1 < out_size; i++) {
        const unsigned char ch = (unsigned char)text.buf[i];
        out[n++] = (ch < 32 || ch == 127) ? '?' : (char)ch;
    }
    out[n] = '\0';
}

void fetch_client_on_head(struct mg_connection* c, FetchClient* client, struct mg_http_message* hm) {
    client->head_seen = true;
    // The head is handed over before any check, so it is shown even when the response is then
    // refused.
    if (client->callback_header)
        client->callback_header(reinterpret_cast<const uint8_t*>(hm->head.buf), hm->head.len, client->context);
    // The clocks start here, so connecting and waiting for the head don't lower the speed.
    client->started_raw_ticks = client->started_download_ticks = ruvo_get_tick();
    if (!fetch_client_take_length(client, hm)) {
        c->is_closing = 1;
        return;
    }
    const int status = mg_http_status(hm);
    if (client->fail_on_status && (status < 200 || status > 299)) {
        char text[320];
        struct mg_str* location = mg_http_get_header(hm, "Location");
        // Redirects are not followed. The target is named so that the user can fetch it directly.
        if (status >= 300 && status <= 399 && location != nullptr) {
            char where[256];
            // The header value points into the receive buffer and has no terminator, so it can't
            // be printed as a C string.
            copy_printable(where, sizeof(where), *location);
            snprintf(text, sizeof(text), "HTTP status %d, not followed to %s", status, where);
        } else {
            snprintf(text, sizeof(text), "HTTP status %d", status);
        }
        fetch_client_error(client, text);
        c->is_closing = 1;
        return;
    }
    /* The body arrives as raw reads from here on. */
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    // Without its protocol handler the connection no longer parses HTTP, and later reads reach the
    // MG_EV_READ branch. The hm pointers refer to the buffer whose front was just removed, so
    // nothing may read hm from here on.
    c->pfn = nullptr;
    client->deadline = mg_millis() + FETCH_IDLE_TIMEOUT_MS;
    // Body bytes that came along with the head are passed on now. With a head of 200 bytes and 700
    // in the buffer, 500 are handed over without waiting for another read.
    fetch_client_update_on_data_cb(c, client);
}

// Decides what a close means when the run has no result yet. No head, or 400 of 1000 announced
// bytes, is an error. With no announced length a close is the normal end of the body, so a cancel
// has to be told apart from it here.
void fetch_client_on_close(FetchClient* client) {
    if (!client->finished) {
        const size_t total = client->status.total_download_size;
        if (!client->head_seen) {
            fetch_client_error(client, "Connection closed before the response");
        } else if (total > 0 && client->status.received_download_size < total) {
            char text[96];
            snprintf(text, sizeof(text), "Connection closed after %zu of %zu bytes", client->status.received_download_size,
                     total);
            fetch_client_error(client, text);
        } else if (__atomic_load_n(&client->cancel, __ATOMIC_RELAXED)) {
            fetch_client_error(client, "Cancelled");
        } else {
            client->finished = true;
            fetch_client_final_status(client);
        }
    }
    fetch_client_done(client);
}

// Runs inside mg_mgr_poll on the client's thread. Errors and timeouts only record the failure and
// mark the connection; MG_EV_CLOSE then ends the run.
void fetch_client_mg_handler(struct mg_connection* c, int ev, void* ev_data) {
    FetchClient* client = static_cast<FetchClient*>(c->fn_data);
    switch (ev) {
    case MG_EV_ERROR:
        fetch_client_error(client, static_cast<const char*>(ev_data));
        break;
    case MG_EV_CONNECT: {
        const char* url = ruvo_string_get_cstr(client->url);
        const struct mg_str host = mg_url_host(url);
        if (mg_url_is_ssl(url)) {
            // The bundle is read anew for each TLS connection into heap memory, which both paths
            // below free.
            struct mg_str ca = mg_file_read(http_fs_get(), FETCH_CA_BUNDLE);
            if (ca.buf == nullptr || ca.len == 0) {
                free(const_cast<char*>(ca.buf));
                fetch_client_error(client, "Failed to read CA certificate bundle");
                c->is_draining = 1;
                break;
            }
            struct mg_tls_opts opts = {};
            opts.ca = ca;
            opts.name = host;
            mg_tls_init(c, &opts);
            free(const_cast<char*>(ca.buf));
        } else {
            // Over plain TCP the wait for the head starts now. With TLS the connect deadline keeps
            // running until MG_EV_TLS_HS, so it covers the handshake too.
            client->deadline = mg_millis() + FETCH_HEAD_TIMEOUT_MS;
        }
        // HTTP/1.0 has no chunked coding, so the body can be passed on as raw bytes. The host is a
        // slice of the URL without a terminator, hence the explicit length.
        mg_printf(c, "GET %s HTTP/1.0\r\nHost: %.*s\r\nUser-Agent: %s\r\nAccept: */*\r\n\r\n", mg_url_uri(url),
                  (int)host.len, host.buf, FETCH_USER_AGENT);
        break;
    }
    case MG_EV_TLS_HS:
        client->deadline = mg_millis() + FETCH_HEAD_TIMEOUT_MS;
        break;
    case MG_EV_HTTP_HDRS:
        fetch_client_on_head(c, client, static_cast<struct mg_http_message*>(ev_data));
        break;
    case MG_EV_HTTP_MSG:
        /* Only a response taken whole gets here: the head handler always takes the body raw. */
        c->is_draining = 1;
        break;
    case MG_EV_READ:
        // While the protocol handler is still set, the bytes belong to the HTTP parser and must
        // stay in the buffer.
        if (c->pfn == nullptr && !c->is_websocket)
            fetch_client_update_on_data_cb(c, client);
        break;
    case MG_EV_POLL:
        // Cancel is tested before the deadline, and sets no error itself: the close event picks
        // the text.
        if (__atomic_load_n(&client->cancel, __ATOMIC_RELAXED)) {
            c->is_closing = 1;
        } else if (!client->finished && mg_millis() >= client->deadline) {
            fetch_client_error(client, client->head_seen ? "Timed out waiting for data" : "Timed out waiting for the response");
            c->is_closing = 1;
        }
        break;
    case MG_EV_CLOSE:
        fetch_client_on_close(client);
        break;
    default:
        break;
    }
}

int32_t fetch_client_thread(void* context) {
    FetchClient* client = static_cast<FetchClient*>(context);
    // Brings the count from 1 to 0, so the loop below keeps polling until fetch_client_done is
    // called.
    ruvo_check(ruvo_semaphore_acquire(client->done_poll_semaphore, RuvoWaitForever) == RuvoStatusOk);
    ruvo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    mg_mgr_init(&client->mgr);
    client->deadline = mg_millis() + FETCH_CONNECT_TIMEOUT_MS;
    if (mg_http_connect(&client->mgr, ruvo_string_get_cstr(client->url), fetch_client_mg_handler, client) == nullptr) {
        fetch_client_error(client, "Failed to connect");
        // No connection means no close event to end the run, so it is ended here and the loop
        // below stops at once.
        fetch_client_done(client);
    }
    while (ruvo_semaphore_acquire(client->done_poll_semaphore, 0) != RuvoStatusOk) {
        mg_mgr_poll(&client->mgr, FETCH_POLL_MS);
        ruvo_thread_yield();
    }
    // Restores the idle count for the next run. Freeing the manager may still close a connection
    // and reach fetch_client_done, where done_given prevents a second release.
    ruvo_semaphore_release(client->done_poll_semaphore);
    mg_mgr_free(&client->mgr);
    network_deinit_current_thread();
    ruvo_record_close(RECORD_NETWORK);
    return 0;
}

void fetch_client_state_callback(RuvoThread* thread, RuvoThreadState state, void* context) {
    (void)thread;
    FetchClient* client = static_cast<FetchClient*>(context);
    // Released on the stopped state, not at the end of the thread function, so a client that reads
    // as done makes no more callbacks.
    if (state == RuvoThreadStateStopped)
        ruvo_semaphore_release(client->is_processing_semaphore);
}

} // namespace

extern "C" {

FetchClient* fetch_client_alloc(void) {
    FetchClient* client = static_cast<FetchClient*>(calloc(1, sizeof(FetchClient)));
    ruvo_check(client);
    // Both semaphores start full, which is the idle state that fetch_client_run and the thread
    // expect.
    client->done_poll_semaphore = ruvo_semaphore_alloc(1, 1);
    client->is_processing_semaphore = ruvo_semaphore_alloc(1, 1);
    client->url = ruvo_string_alloc();
    return client;
}

void fetch_client_free(FetchClient* client) {
    ruvo_check(fetch_client_is_processing_done(client));
    // The thread of the last run is kept after it stops, and is null if the client never ran.
    if (client->thread != nullptr) {
        ruvo_thread_join(client->thread);
        ruvo_thread_free(client->thread);
    }
    ruvo_semaphore_free(client->done_poll_semaphore);
    ruvo_semaphore_free(client->is_processing_semaphore);
    ruvo_string_free(client->url);
    free(client);
}

void fetch_client_set_context(FetchClient* client, void* context) {
    client->context = context;
}

void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientDataCallback callback) {
    client->callback_raw_data = callback;
}

void fetch_client_set_callback_header(FetchClient* client, FetchClientDataCallback callback) {
    client->callback_header = callback;
}

void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback) {
    client->callback_error = callback;
}

void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback) {
    client->callback_status = callback;
}

void fetch_client_set_fail_on_status(FetchClient* client, bool fail) {
    client->fail_on_status = fail;
}

void fetch_client_run(FetchClient* client, const char* url) {
    // Taken without waiting, so starting a second download during a run fails the check. The
    // previous thread can therefore be joined and freed below.
    ruvo_check(ruvo_semaphore_acquire(client->is_processing_semaphore, 0) == RuvoStatusOk);
    if (client->thread != nullptr) {
        ruvo_thread_join(client->thread);
        ruvo_thread_free(client->thread);
    }
    ruvo_string_set_str(client->url, url);
    memset(&client->status, 0, sizeof(client->status));
    // A cancel from before this call is forgotten. It is cleared before the thread starts, so one
    // that follows the start is kept.
    __atomic_store_n(&client->cancel, false, __ATOMIC_RELAXED);
    client->head_seen = client->finished = client->done_given = client->errored = false;
    client->delta_received_bytes = 0;
    client->count_receive_packets = 0;
    client->thread = ruvo_thread_alloc_ex("FetchClient", FETCH_CLIENT_STACK, fetch_client_thread, client);
    // Set before the start, since a thread that stopped unobserved would leave the client busy for
    // good.
    ruvo_thread_set_state_callback(client->thread, fetch_client_state_callback);
    ruvo_thread_set_state_context(client->thread, client);
    ruvo_thread_start(client->thread);
}

bool fetch_client_is_processing_done(FetchClient* client) {
    return ruvo_semaphore_get_count(client->is_processing_semaphore) == 1;
}

// Only sets the flag and returns at once. The caller still has to wait for
// fetch_client_is_processing_done before freeing the client.
void fetch_client_cancel(FetchClient* client) {
    __atomic_store_n(&client->cancel, true, __ATOMIC_RELAXED);
}

} // extern "C"
