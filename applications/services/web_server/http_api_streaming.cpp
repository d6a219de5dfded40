/* Screen streaming: "screen" answers one frame of a display as base64 text; "screen/ws" streams
 * run-length-compressed frames to at most four WebSocket clients, captured by the thread
 * "FrameUpd" while at least one client is connected, with a ping keep-alive. */

#include "http_api_streaming.h"
#include "web_server_i.h"

#include <gui.h>
#include <network.h>
#include <rle/compress_rle.h>

#include "core/check.h"
#include "core/event_flag.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/record.h"
#include "core/thread.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Streams display contents by splitting the work between two threads. The frame thread copies and
// compresses one display at a time into a shared buffer and merely wakes the connections watching
// it; the server thread does the sending, in the wakeup hook, and also handles messages and the
// heartbeat timer. The context's mutex guards the client list, the counts and the buffers. The
// first client to connect starts the frame thread and the last to leave stops it. A client
// receives frames only after a text message has chosen its display, and while both displays are
// watched the captures alternate.
#define TAG "HttpStreaming"

#define STREAM_MAX_CLIENTS       4
#define STREAM_HEARTBEAT_MS      10000
// Short, so that neither side is held up for long: the frame thread goes back to check its stop
// flag, and the server thread skips one frame.
#define STREAM_MUTEX_TIMEOUT_MS  10
#define STREAM_FRAME_PERIOD_MS   100
// Upper limit for a compressed frame. When the compression reports failure, no client is woken in
// that round.
#define STREAM_COMPRESSED_SIZE   7000
#define STREAM_THREAD_STACK      1024
/* The frame thread's stop request: also ends its pause between captures at once. */
#define STREAM_STOP_FLAG         (1u << 0)

#define SCREEN_HEADERS HTTP_API_CORS_HEADERS "Content-Type: image/bmp\r\n"

namespace {

// Idle turns Active when a display is chosen. The heartbeat moves either to RequestingPing,
// sending the ping moves on to WaitingPong, and a pong leads back to Idle or Active. A second
// heartbeat without a pong gives Invalid, which closes the connection.
typedef enum : uint8_t {
    StreamClientStateIdle = 0,
    StreamClientStateActive = 1,
    StreamClientStateRequestingPing = 2,
    StreamClientStateWaitingPong = 3,
    StreamClientStateInvalid = 4,
} StreamClientState;

// Idle is only the value set at creation; update_mode picks one of the other two and never returns
// to it.
typedef enum : uint8_t {
    ApiStreamingModeIdle = 0,
    ApiStreamingModeSingleScreen = 1,
    ApiStreamingModeDualScreen = 2,
} ApiStreamingMode;

struct ApiStreamingCtx;

// One per open WebSocket, allocated in the open hook and freed in the close hook.
struct StreamClientCtx {
    struct mg_connection* conn;
    struct mg_timer* heartbeat_timer;
    // GuiDisplayIdMax stands for "none chosen yet"; such a client is in neither of the two counts.
    GuiDisplayId display_id;
    StreamClientState state;
    ApiStreamingCtx* context;
};

struct ApiStreamingCtx {
    std::vector<StreamClientCtx*> clients;
    // The counts cover clients that have chosen a display, so their sum can be smaller than the
    // size of the list.
    uint8_t front_clients_count;
    uint8_t back_clients_count;
    ApiStreamingMode mode;
    RuvoMutex* mutex;
    RuvoThread* thread;
    RuvoEventFlag* stop;
    Gui* gui;
    // The display being captured. The frame thread alone changes it once running, and senders
    // compare it with the client's own choice.
    GuiDisplayId display_id;
    // Bytes valid in compressed_buffer; 0 means that there is nothing to send.
    size_t frame_size;
    uint8_t* compressed_buffer;
    uint8_t* raw_buffer;
};

void lock(ApiStreamingCtx* ctx) {
    ruvo_check(ruvo_mutex_acquire(ctx->mutex, RuvoWaitForever) == RuvoStatusOk);
}

void unlock(ApiStreamingCtx* ctx) {
    ruvo_check(ruvo_mutex_release(ctx->mutex) == RuvoStatusOk);
}

size_t frame_raw_size(GuiDisplayId display) {
    return display == GuiDisplayIdFront ? STREAM_FRONT_FRAME_SIZE : STREAM_BACK_FRAME_SIZE;
}

/* Copies the display's frame into `out` (front as it is, back at 4 bits); under the GUI lock. */
void copy_frame(Gui* gui, GuiDisplayId display, uint8_t* out) {
    // The lock spans both fetching the pointer and copying, as the frame buffer belongs to the
    // GUI, which could otherwise draw into it halfway.
    gui_lock(gui);
    const uint8_t* frame = gui_display_get_frame_buffer(gui, display);
    if (display == GuiDisplayIdFront) {
        memcpy(out, frame, STREAM_FRONT_FRAME_SIZE);
    } else {
        back_buffer_l8_to_l4(frame, out);
    }
    gui_unlock(gui);
}

/* Under the mutex. */
void update_mode(ApiStreamingCtx* ctx) {
    // Two clients on the front display are still single-screen; one on each display makes it dual.
    ctx->mode = ctx->front_clients_count != 0 && ctx->back_clients_count != 0 ? ApiStreamingModeDualScreen
                                                                               : ApiStreamingModeSingleScreen;
}

// Needs the mutex. Each -1 must match an earlier +1, because a count of 0 would wrap around to
// 255.
void count(ApiStreamingCtx* ctx, GuiDisplayId display, int delta) {
    uint8_t* counter = display == GuiDisplayIdFront ? &ctx->front_clients_count : &ctx->back_clients_count;
    *counter = (uint8_t)(*counter + delta);
}

/* Under the mutex, after the list or a count changed. */
void log_counts(ApiStreamingCtx* ctx) {
    RUVO_LOG_D(TAG, "Clients %u: front %u, back %u", (unsigned)ctx->clients.size(), (unsigned)ctx->front_clients_count,
               (unsigned)ctx->back_clients_count);
}

int32_t api_streaming_frame_update_thread(void* context) {
    ApiStreamingCtx* ctx = static_cast<ApiStreamingCtx*>(context);
    ruvo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    struct mg_mgr* mgr = web_srv_get_mgr();
    while ((ruvo_event_flag_get(ctx->stop) & STREAM_STOP_FLAG) == 0) {
        // On a timeout the loop starts over and looks at the stop flag again, so a busy mutex
        // cannot keep the thread from ending.
        if (ruvo_mutex_acquire(ctx->mutex, STREAM_MUTEX_TIMEOUT_MS) != RuvoStatusOk) {
            continue;
        }
        GuiDisplayId display = ctx->display_id;
        copy_frame(ctx->gui, display, ctx->raw_buffer);
        size_t size = 0;
        bool compressed = rle_compress(ctx->raw_buffer, frame_raw_size(display), ctx->compressed_buffer,
                                       STREAM_COMPRESSED_SIZE, display == GuiDisplayIdFront ? 3 : 2, &size);
        ctx->frame_size = size;
        if (compressed) {
            // mg_wakeup is Mongoose's way to reach a connection from another thread; the sending
            // itself happens in api_streaming_client_send_frame. The mutex keeps the clients from
            // being freed during the walk.
            for (StreamClientCtx* client : ctx->clients) {
                if (client->display_id == display) {
                    mg_wakeup(mgr, client->conn->id, nullptr, 0);
                }
            }
        }
        unlock(ctx);
        // Pauses without the mutex, giving the woken connections time to send this frame before
        // the display changes below. NoClear leaves the stop flag set for the loop condition to
        // see.
        ruvo_event_flag_wait(ctx->stop, STREAM_STOP_FLAG, RuvoFlagWaitAny | RuvoFlagNoClear, STREAM_FRAME_PERIOD_MS);
        if (ruvo_mutex_acquire(ctx->mutex, STREAM_MUTEX_TIMEOUT_MS) == RuvoStatusOk) {
            // In dual mode the displays take turns, so with a 100 ms pause each is captured about
            // every 200 ms, plus the time the work takes.
            if (ctx->mode == ApiStreamingModeDualScreen) {
                ctx->display_id = ctx->display_id == GuiDisplayIdFront ? GuiDisplayIdBack : GuiDisplayIdFront;
            } else if (ctx->mode == ApiStreamingModeSingleScreen) {
                ctx->display_id = ctx->front_clients_count != 0 ? GuiDisplayIdFront : GuiDisplayIdBack;
            }
            memset(ctx->raw_buffer, 0, STREAM_BACK_FRAME_SIZE);
            unlock(ctx);
        }
    }
    network_deinit_current_thread();
    ruvo_record_close(RECORD_NETWORK);
    return 0;
}

// Takes the mutex itself, so the caller must not hold it. The buffers have to exist before the
// thread starts, as its first capture uses them without a check.
void api_streaming_frame_update_thread_start(ApiStreamingCtx* ctx) {
    Gui* gui = static_cast<Gui*>(ruvo_record_open(RECORD_GUI));
    lock(ctx);
    ctx->gui = gui;
    ctx->compressed_buffer = static_cast<uint8_t*>(malloc(STREAM_COMPRESSED_SIZE));
    // Sized for the back display but used for both, so the front frame must not be larger.
    ctx->raw_buffer = static_cast<uint8_t*>(calloc(1, STREAM_BACK_FRAME_SIZE));
    ruvo_check(ctx->compressed_buffer != nullptr && ctx->raw_buffer != nullptr);
    ctx->frame_size = 0;
    unlock(ctx);
    // The flag is still set from the previous stop; left that way, the new thread would end before
    // its first capture.
    ruvo_event_flag_clear(ctx->stop, STREAM_STOP_FLAG);
    ruvo_thread_start(ctx->thread);
    RUVO_LOG_I(TAG, "Frame thread started");
}

void api_streaming_frame_update_thread_stop(ApiStreamingCtx* ctx) {
    ruvo_event_flag_set(ctx->stop, STREAM_STOP_FLAG);
    // The join comes before the buffers are freed, since the thread uses them until it returns.
    // The GUI record stays open until then for the same reason.
    ruvo_thread_join(ctx->thread);
    lock(ctx);
    ctx->gui = nullptr;
    free(ctx->compressed_buffer);
    free(ctx->raw_buffer);
    ctx->compressed_buffer = nullptr;
    ctx->raw_buffer = nullptr;
    ctx->frame_size = 0;
    unlock(ctx);
    ruvo_record_close(RECORD_GUI);
    RUVO_LOG_I(TAG, "Frame thread stopped");
}

// Reads the list without the mutex: only the open and close hooks change it, and they run on the
// same thread as the callers.
StreamClientCtx* find_client(ApiStreamingCtx* ctx, struct mg_connection* c) {
    for (StreamClientCtx* client : ctx->clients) {
        if (client->conn == c) {
            return client;
        }
    }
    return nullptr;
}

/* Server thread. */
void api_streaming_heartbeat(void* arg) {
    StreamClientCtx* client = static_cast<StreamClientCtx*>(arg);
    // Without an answer, a client that connects at 0 s is pinged at 10 s, becomes Invalid at 20 s
    // and is closed by the wakeup that follows.
    if (client->state == StreamClientStateWaitingPong || client->state == StreamClientStateInvalid) {
        client->state = StreamClientStateInvalid;
    } else {
        client->state = StreamClientStateRequestingPing;
    }
    mg_wakeup(web_srv_get_mgr(), client->conn->id, nullptr, 0);
}

void postpone_heartbeat(StreamClientCtx* client) {
    // Counts the full period from the sign of life: a pong at 10.05 s moves the next heartbeat to
    // 20.05 s.
    client->heartbeat_timer->expire = mg_millis() + STREAM_HEARTBEAT_MS;
}

void api_streaming_client_connection_open(struct mg_connection* c) {
    ApiStreamingCtx* ctx = static_cast<ApiStreamingCtx*>(http_connection_context(c)->context);
    StreamClientCtx* client = static_cast<StreamClientCtx*>(calloc(1, sizeof(StreamClientCtx)));
    ruvo_check(client != nullptr);
    client->conn = c;
    client->display_id = GuiDisplayIdMax;
    client->state = StreamClientStateIdle;
    client->context = ctx;
    client->heartbeat_timer =
        mg_timer_add(web_srv_get_mgr(), STREAM_HEARTBEAT_MS, MG_TIMER_REPEAT, api_streaming_heartbeat, client);
    // Checked before the new client joins the list, as an empty list is what shows that no thread
    // is running. The start is outside the lock because it takes the mutex itself.
    if (ctx->clients.empty()) {
        api_streaming_frame_update_thread_start(ctx);
    }
    lock(ctx);
    ctx->clients.push_back(client);
    log_counts(ctx);
    unlock(ctx);
    RUVO_LOG_I(TAG, "Client %lu open", c->id);
}

void reply_text(struct mg_connection* c, const char* text) {
    mg_ws_send(c, text, strlen(text), WEBSOCKET_OP_TEXT);
}

void api_streaming_client_on_message(struct mg_connection* c, struct mg_ws_message* wm) {
    ApiStreamingCtx* ctx = static_cast<ApiStreamingCtx*>(http_connection_context(c)->context);
    StreamClientCtx* client = find_client(ctx, c);
    if (client == nullptr) {
        return;
    }
    uint8_t opcode = wm->flags & 0x0f;
    if (opcode == WEBSOCKET_OP_PING || opcode == WEBSOCKET_OP_PONG) {
        /* Proof of life; only a client that chose a display streams. */
        postpone_heartbeat(client);
        client->state = client->display_id == GuiDisplayIdMax ? StreamClientStateIdle : StreamClientStateActive;
        return;
    }
    if (opcode != WEBSOCKET_OP_TEXT) {
        return;
    }
    // A message without a numeric "display" reads as 2 and goes through the same check as a value
    // that was sent.
    long value = mg_json_get_long(wm->data, "$.display", 2);
    uint8_t display = (uint8_t)value;
    if (display != GuiDisplayIdFront && display != GuiDisplayIdBack) {
        reply_text(c, "Wrong display value");
        return;
    }
    GuiDisplayId chosen = (GuiDisplayId)display;
    lock(ctx);
    const char* reply;
    if (client->state == StreamClientStateActive && client->display_id == chosen) {
        // Nothing is counted again here, so repeating the choice leaves the counts right.
        reply = "Same screen ignore";
    } else if (client->state == StreamClientStateActive) {
        // The client moves from one count to the other; its old display must be read before
        // display_id is overwritten below.
        count(ctx, client->display_id, -1);
        count(ctx, chosen, +1);
        reply = "Change screen";
    } else if (client->state == StreamClientStateIdle) {
        // An Idle client has no display yet, so there is no old count to lower.
        count(ctx, chosen, +1);
        reply = "Start streaming...";
    } else {
        // A ping is due or unanswered. The choice is not taken over, and the client has to repeat
        // it after its pong.
        reply = nullptr;
    }
    if (reply != nullptr && client->display_id != chosen) {
        client->display_id = chosen;
        update_mode(ctx);
        client->state = StreamClientStateActive;
    } else if (reply != nullptr) {
        client->state = StreamClientStateActive;
    }
    log_counts(ctx);
    unlock(ctx);
    // Sent after the unlock, so the frame thread does not wait for it.
    reply_text(c, reply != nullptr ? reply : "Unknown client state");
}

// The one hook for every wakeup, whether from the frame thread or the heartbeat. Wakeups carry no
// data; the client's state decides between a frame, a ping and closing.
void api_streaming_client_send_frame(struct mg_connection* c, const void* data, size_t len) {
    ApiStreamingCtx* ctx = static_cast<ApiStreamingCtx*>(http_connection_context(c)->context);
    StreamClientCtx* client = find_client(ctx, c);
    if (client == nullptr) {
        return;
    }
    switch (client->state) {
    case StreamClientStateActive:
        if (ruvo_mutex_acquire(ctx->mutex, STREAM_MUTEX_TIMEOUT_MS) == RuvoStatusOk) {
            // The display may have changed since the wakeup was posted, and a client must not get
            // a frame meant for the other one.
            if (client->display_id == ctx->display_id && ctx->frame_size > 0) {
                mg_ws_send(c, ctx->compressed_buffer, ctx->frame_size, WEBSOCKET_OP_BINARY);
            }
            unlock(ctx);
        }
        break;
    case StreamClientStateRequestingPing:
        // The state changes with the first ping, so further wakeups do not send another while the
        // pong is outstanding.
        client->state = StreamClientStateWaitingPong;
        mg_ws_send(c, data, len, WEBSOCKET_OP_PING);
        break;
    case StreamClientStateInvalid:
        RUVO_LOG_I(TAG, "Client %lu answers no ping, closing", c->id);
        c->is_closing = 1;
        break;
    default:
        break;
    }
}

void api_streaming_client_connection_close(struct mg_connection* c) {
    ConnectionContext* cc = http_connection_context(c);
    ApiStreamingCtx* ctx = static_cast<ApiStreamingCtx*>(cc->context);
    StreamClientCtx* client = find_client(ctx, c);
    if (client != nullptr) {
        lock(ctx);
        for (size_t i = 0; i < ctx->clients.size(); i++) {
            if (ctx->clients[i] == client) {
                ctx->clients.erase(ctx->clients.begin() + (long)i);
                break;
            }
        }
        // A client that never chose a display was never counted, so there is nothing to take back.
        if (client->display_id != GuiDisplayIdMax) {
            count(ctx, client->display_id, -1);
        }
        update_mode(ctx);
        log_counts(ctx);
        // Noted while the mutex is held but acted on later: stopping the thread locks the same
        // mutex.
        bool last = ctx->clients.empty();
        unlock(ctx);
        // The timer goes before the client, because its callback works on the client's memory.
        mg_timer_free(&web_srv_get_mgr()->timers, client->heartbeat_timer);
        free(client);
        if (last) {
            api_streaming_frame_update_thread_stop(ctx);
        }
        RUVO_LOG_I(TAG, "Client %lu closed", c->id);
    }
    // With the hooks and context cleared, no late event can reach the streaming code through this
    // connection.
    cc->ws.on_open = nullptr;
    cc->ws.on_message = nullptr;
    cc->on_close = nullptr;
    cc->on_wakeup = nullptr;
    cc->context = nullptr;
}

} // namespace

extern "C" bool http_api_streaming_single_frame_callback(RuvoString* path, struct mg_connection* c,
                                                         struct mg_http_message* hm, void* context) {
    (void)context;
    if (!ruvo_string_empty(path)) {
        return false;
    }
    char display[3];
    int n = mg_http_get_var(&hm->query, "display", display, sizeof(display));
    // Exactly one character is accepted: "0" for front, "1" for back. A missing value, an empty
    // one or "01" gives 400.
    if (n != 1 || (display[0] != '0' && display[0] != '1')) {
        http_api_reply_error(c, 400, "Wrong display");
        return true;
    }
    GuiDisplayId id = display[0] == '0' ? GuiDisplayIdFront : GuiDisplayIdBack;
    size_t size = frame_raw_size(id);
    uint8_t* frame = static_cast<uint8_t*>(malloc(size));
    ruvo_check(frame != nullptr);
    Gui* gui = static_cast<Gui*>(ruvo_record_open(RECORD_GUI));
    // Copies into a private buffer, so the GUI lock is already released while the text is encoded
    // and queued.
    copy_frame(gui, id, frame);
    ruvo_record_close(RECORD_GUI);
    mg_http_reply(c, 200, SCREEN_HEADERS, "%M\r\n", mg_print_base64, size, frame);
    free(frame);
    return true;
}

extern "C" void* http_api_streaming_ws_alloc(void) {
    // The parentheses zero the counts, pointers and sizes before the fields below are set.
    ApiStreamingCtx* ctx = new ApiStreamingCtx();
    ctx->mode = ApiStreamingModeIdle;
    ctx->mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    ctx->stop = ruvo_event_flag_alloc();
    ctx->display_id = GuiDisplayIdFront;
    // Only prepared here; it is started and joined again each time clients come and go.
    ctx->thread = ruvo_thread_alloc_ex("FrameUpd", STREAM_THREAD_STACK, api_streaming_frame_update_thread, ctx);
    return ctx;
}

extern "C" void http_api_streaming_ws_free(void* context) {
    ApiStreamingCtx* ctx = static_cast<ApiStreamingCtx*>(context);
    // Does not stop the thread, so every client must have closed before, which joins it.
    ruvo_thread_free(ctx->thread);
    ruvo_event_flag_free(ctx->stop);
    ruvo_mutex_free(ctx->mutex);
    delete ctx;
}

extern "C" bool
http_api_streaming_ws_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    // A plain HTTP request lacks this header and is left unhandled.
    if (!ruvo_string_empty(path) || mg_http_get_header(hm, "Sec-WebSocket-Key") == nullptr) {
        return false;
    }
    ApiStreamingCtx* ctx = static_cast<ApiStreamingCtx*>(context);
    // Checked before the upgrade, while a normal HTTP error can still be sent.
    if (ctx->clients.size() >= STREAM_MAX_CLIENTS) {
        http_api_reply_error(c, 400, "Exceed max clients count");
        return true;
    }
    ConnectionContext* cc = http_connection_context(c);
    // Set before the upgrade, so that the hooks and the context are in place when the open event
    // arrives.
    cc->ws.on_open = api_streaming_client_connection_open;
    cc->ws.on_message = api_streaming_client_on_message;
    cc->on_close = api_streaming_client_connection_close;
    cc->on_wakeup = api_streaming_client_send_frame;
    cc->context = ctx;
    mg_ws_upgrade(c, hm, nullptr);
    return true;
}
