/* Event manager, connections, buffers, timers and the cross-thread wake-up. */

#include "mg_internal.h"
#include "mg_sock.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

/* ---- buffers ---- */

static size_t round_up(size_t size, size_t align) {
    // An align of 0 or 1 leaves the size as it is. Otherwise it goes up to the next multiple: size
    // 2049 with align 2048 gives (2049 + 2047) / 2048 * 2048 = 4096. Size 0 stays 0, which the
    // resize below treats as a request to free.
    return align <= 1 ? size : (size + align - 1) / align * align;
}

// Grows or shrinks the storage. A change of size moves the content to a new block, so pointers
// into io->buf do not survive it. When allocation fails the old block, size and len are untouched
// and false comes back.
extern "C" bool mg_iobuf_resize(struct mg_iobuf* io, size_t size) {
    size_t new_size = round_up(size, io->align);
    if (new_size == io->size) {
        return true;
    }
    if (new_size == 0) {
        free(io->buf);
        io->buf = nullptr;
        io->size = io->len = 0;
        return true;
    }
    unsigned char* p = static_cast<unsigned char*>(calloc(1, new_size));
    if (p == nullptr) {
        return false;
    }
    // Shrinking below the used length cuts the tail: len 3000 resized to 2048 keeps the first 2048
    // bytes.
    size_t keep = io->len < new_size ? io->len : new_size;
    if (keep > 0) {
        memcpy(p, io->buf, keep);
    }
    free(io->buf);
    io->buf = p;
    io->size = new_size;
    io->len = keep;
    return true;
}

// The result of the resize is not reported. After a failed allocation the buffer is simply empty
// with its align set, and a later mg_iobuf_add tries to allocate again.
extern "C" void mg_iobuf_init(struct mg_iobuf* io, size_t size, size_t align) {
    io->buf = nullptr;
    io->size = io->len = 0;
    io->align = align;
    mg_iobuf_resize(io, size);
}

extern "C" void mg_iobuf_free(struct mg_iobuf* io) {
    free(io->buf);
    io->buf = nullptr;
    io->size = io->len = 0;
}

// Inserts len bytes at offset, shifting what follows. An offset past the end appends. Returns 0
// with the buffer unchanged if it cannot grow. A null buf opens a gap without filling it, so the
// caller must write those bytes. buf must not point into io's own storage when growth is possible,
// because the resize frees the old block.
extern "C" size_t mg_iobuf_add(struct mg_iobuf* io, size_t offset, const void* buf, size_t len) {
    if (offset > io->len) {
        offset = io->len;
    }
    if (io->len + len > io->size && !mg_iobuf_resize(io, io->len + len)) {
        return 0;
    }
    // With len 5, offset 2 and 3 new bytes, the 3 bytes at 2..4 move to 5..7 before the gap is
    // filled.
    if (offset < io->len) {
        memmove(io->buf + offset + len, io->buf + offset, io->len - offset);
    }
    if (buf != nullptr && len > 0) {
        memmove(io->buf + offset, buf, len);
    }
    io->len += len;
    return len;
}

// Removes up to len bytes and returns how many went. With 10 bytes held, deleting 5 at offset 8
// removes 2. The storage keeps its size; the vacated tail is zeroed.
extern "C" size_t mg_iobuf_del(struct mg_iobuf* io, size_t offset, size_t len) {
    if (offset > io->len) {
        return 0;
    }
    if (offset + len > io->len) {
        len = io->len - offset;
    }
    if (len > 0) {
        memmove(io->buf + offset, io->buf + offset + len, io->len - offset - len);
        io->len -= len;
        memset(io->buf + io->len, 0, len);
    }
    return len;
}

/* ---- manager ---- */

struct mg_wakeup_state {
    struct mg_sock_wakeup* sock;
    int fd;
    // Guards queue and queued_bytes, which mg_wakeup changes from other threads while the polling
    // thread empties them.
    std::mutex lock;
    // Connection id and a private copy of the payload. An id is kept instead of a pointer because
    // the connection may be freed before the entry is served.
    std::deque<std::pair<unsigned long, std::string>> queue;
    size_t queued_bytes;
};

/* Bytes that may wait in a manager's wake-up queue. */
static const size_t WAKEUP_QUEUE_LIMIT = 4u << 20;

extern "C" void mg_mgr_init(struct mg_mgr* mgr) {
    memset(mgr, 0, sizeof(*mgr));
    // Both counters start at 1, so the first connection or timer does not get id 0.
    mgr->nextid = 1;
    mgr->timerid = 1;
}

// Allocates the protocol state on first use and returns null if that fails. Code that merely wants
// to know whether state exists tests c->proto directly.
struct mg_conn_proto* mg_proto(struct mg_connection* c) {
    if (c->proto == nullptr) {
        c->proto = static_cast<mg_conn_proto*>(calloc(1, sizeof(mg_conn_proto)));
    }
    return c->proto;
}

// Puts the new connection at the head of the manager's list, where mg_close_conn later unlinks it.
// Buffers get their align but no storage until the first bytes arrive.
struct mg_connection* mg_alloc_conn(struct mg_mgr* mgr) {
    mg_connection* c = static_cast<mg_connection*>(calloc(1, sizeof(mg_connection)));
    if (c == nullptr) {
        return nullptr;
    }
    c->mgr = mgr;
    // 0 is a valid descriptor, so -1 marks a connection without a socket; mg_close_conn closes
    // values from 0 up.
    c->fd = -1;
    c->id = mgr->nextid++;
    c->recv.align = MG_IO_SIZE;
    c->send.align = MG_IO_SIZE;
    c->rtls.align = MG_IO_SIZE;
    c->next = mgr->conns;
    mgr->conns = c;
    return c;
}

// Releases everything the connection owns, so c is invalid afterwards. Handlers should set
// is_closing instead of calling this, since mg_mgr_poll holds pointers to connections while it
// runs.
void mg_close_conn(struct mg_connection* c) {
    // The close event goes out first, while buffers, protocol state and socket still exist for the
    // handlers to look at.
    mg_call(c, MG_EV_CLOSE, nullptr);
    mg_ws_free(c);
    mg_mqtt_free(c);
    mg_http_client_free(c);
    mg_http_proto_free(c);
    mg_tls_free(c);
    free(c->proto);
    if (c->fd >= 0) {
        mg_sock_close(c->fd);
    }
    mg_iobuf_free(&c->recv);
    mg_iobuf_free(&c->send);
    mg_iobuf_free(&c->rtls);
    // Walking the links rather than the nodes lets the head be removed like any other entry.
    for (mg_connection** p = &c->mgr->conns; *p != nullptr; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            break;
        }
    }
    free(c);
}

// Connections go first, so their close handlers can still reach timers and the wake-up state. Each
// loop rereads the list head, so a connection opened by a close handler is closed too. Other
// threads must have stopped calling mg_wakeup by now, as its state is deleted without taking the
// lock.
extern "C" void mg_mgr_free(struct mg_mgr* mgr) {
    while (mgr->conns != nullptr) {
        mg_close_conn(mgr->conns);
    }
    while (mgr->timers != nullptr) {
        mg_timer_free(&mgr->timers, mgr->timers);
    }
    if (mgr->wakeup != nullptr) {
        mg_sock_wakeup_close(mgr->wakeup->sock);
        delete mgr->wakeup;
        mgr->wakeup = nullptr;
    }
}

// The protocol handler runs before the user's handler, both synchronously. fn is read after pfn
// returns, so a handler replaced by pfn takes effect for the same event.
extern "C" void mg_call(struct mg_connection* c, int ev, void* ev_data) {
    if (c->pfn != nullptr) {
        c->pfn(c, ev, ev_data);
    }
    if (c->fn != nullptr) {
        c->fn(c, ev, ev_data);
    }
}

extern "C" void mg_error(struct mg_connection* c, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    mg_vsnprintf(text, sizeof(text), fmt, &ap);
    va_end(ap);
    MG_ERROR(("%lu %s", c->id, text));
    // Set before the event so the handler already sees a closing connection. The memory stays
    // until the end of mg_mgr_poll. text lives on this stack frame, so a handler must copy it to
    // keep it.
    c->is_closing = 1;
    mg_call(c, MG_EV_ERROR, text);
}

/* "scheme://a.b.c.d[:port]" */
static bool parse_url(const char* url, struct mg_addr* addr, uint16_t default_port) {
    memset(addr, 0, sizeof(*addr));
    const char* host = strstr(url, "://");
    host = host == nullptr ? url : host + 3;
    const char* end = host;
    while (*end != '\0' && *end != ':' && *end != '/') {
        end++;
    }
    // A numeric address is tried first; name lookup is the fallback.
    if (!mg_aton(mg_str_n(host, (size_t)(end - host)), addr)) {
        char name[256];
        size_t n = (size_t)(end - host);
        if (n == 0 || n >= sizeof(name)) {
            return false;
        }
        memcpy(name, host, n);
        name[n] = '\0';
        if (!mg_sock_resolve(name, addr)) {
            MG_ERROR(("cannot resolve %s", name));
            return false;
        }
    }
    unsigned long port = default_port;
    if (*end == ':') {
        char* stop = nullptr;
        port = strtoul(end + 1, &stop, 10);
        // Refuses a colon without digits, a port above 65535 and trailing characters other than a
        // path: ":80/x" passes, ":80x" does not.
        if (stop == end + 1 || port > 65535 || (*stop != '\0' && *stop != '/')) {
            return false;
        }
    }
    // Swaps the two bytes, giving network order on a little-endian host: 80 is 0x0050 and is
    // stored as 0x5000.
    addr->port = (uint16_t)(((port & 0xff) << 8) | (port >> 8));
    return true;
}

static uint16_t default_port_of(const char* url) {
    if (strncmp(url, "http://", 7) == 0 || strncmp(url, "ws://", 5) == 0) {
        return 80;
    }
    if (strncmp(url, "https://", 8) == 0 || strncmp(url, "wss://", 6) == 0) {
        return 443;
    }
    if (strncmp(url, "mqtt://", 7) == 0) {
        return 1883;
    }
    if (strncmp(url, "mqtts://", 8) == 0) {
        return 8883;
    }
    // Without a known scheme the port must come from the URL; mg_connect refuses 0, while
    // mg_listen passes it on.
    return 0;
}

extern "C" struct mg_connection*
mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    struct mg_addr addr;
    if (!parse_url(url, &addr, default_port_of(url))) {
        MG_ERROR(("bad listening address %s", url));
        return nullptr;
    }
    int fd = mg_sock_listen(&addr);
    if (fd < 0) {
        MG_ERROR(("cannot listen on %s", url));
        return nullptr;
    }
    mg_connection* c = mg_alloc_conn(mgr);
    if (c == nullptr) {
        // No connection owns the descriptor yet, so it has to be closed here.
        mg_sock_close(fd);
        return nullptr;
    }
    c->fd = fd;
    c->loc = addr;
    c->is_listening = 1;
    c->fn = fn;
    c->fn_data = fn_data;
    // The handler runs before the caller has received the returned pointer.
    mg_call(c, MG_EV_OPEN, nullptr);
    return c;
}

extern "C" struct mg_connection*
mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    mg_connection* c = mg_listen(mgr, url, fn, fn_data);
    if (c != nullptr) {
        // Set after mg_listen returns, so the listener's own open event bypasses the protocol
        // handler. accept_conns copies pfn to each accepted connection.
        c->pfn = mg_http_proto_handler;
    }
    return c;
}

extern "C" struct mg_connection*
mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    struct mg_addr addr;
    if (!parse_url(url, &addr, default_port_of(url)) || addr.port == 0) {
        MG_ERROR(("bad address %s", url));
        return nullptr;
    }
    const bool udp = strncmp(url, "udp://", 6) == 0;
    struct mg_addr local = {};
    int fd = udp ? mg_sock_udp_connect(&addr, &local) : mg_sock_connect(&addr);
    if (fd < 0) {
        MG_ERROR(("cannot connect to %s", url));
        return nullptr;
    }
    mg_connection* c = mg_alloc_conn(mgr);
    if (c == nullptr) {
        mg_sock_close(fd);
        return nullptr;
    }
    c->fd = fd;
    c->rem = addr;
    c->loc = local;
    c->is_client = 1;
    c->is_udp = udp ? 1 : 0;
    // A TCP connection stays in this state until connect_done runs from mg_mgr_poll. Data sent
    // meanwhile waits in the send buffer.
    c->is_connecting = udp ? 0 : 1;
    c->fn = fn;
    c->fn_data = fn_data;
    mg_call(c, MG_EV_OPEN, nullptr);
    if (udp) {
        /* Nothing to wait for: the socket is bound to its peer already. */
        mg_call(c, MG_EV_CONNECT, nullptr);
    }
    return c;
}

// Queues the bytes without touching the socket; write_conn sends them during a poll. False means
// the buffer could not grow and nothing was queued.
bool mg_send_raw(struct mg_connection* c, const void* buf, size_t len) {
    if (len == 0) {
        return true;
    }
    return mg_iobuf_add(&c->send, c->send.len, buf, len) == len;
}

// Takes no lock, so it belongs on the polling thread; other threads reach a connection through
// mg_wakeup.
extern "C" bool mg_send(struct mg_connection* c, const void* buf, size_t len) {
    if (c->is_tls) {
        return mg_tls_send(c, buf, len);
    }
    return mg_send_raw(c, buf, len);
}

namespace {
// Gathers formatted characters so that mg_send is called per block instead of per character.
struct ConnOut {
    mg_connection* c;
    char chunk[256];
    size_t used;
    size_t total;
};
void conn_out(char ch, void* param) {
    ConnOut* out = static_cast<ConnOut*>(param);
    out->chunk[out->used++] = ch;
    out->total++;
    // Flushing as soon as the chunk is full keeps used below 256 on entry. A text of 300
    // characters goes out as 256 here and 44 from mg_vprintf.
    if (out->used == sizeof(out->chunk)) {
        mg_send(out->c, out->chunk, out->used);
        out->used = 0;
    }
}
} // namespace

extern "C" size_t mg_vprintf(struct mg_connection* c, const char* fmt, va_list* ap) {
    ConnOut out{c, {}, 0, 0};
    mg_vxprintf(conn_out, &out, fmt, ap);
    if (out.used > 0) {
        mg_send(c, out.chunk, out.used);
    }
    // Counts characters formatted, even if an mg_send along the way failed.
    return out.total;
}

extern "C" size_t mg_printf(struct mg_connection* c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = mg_vprintf(c, fmt, &ap);
    va_end(ap);
    return n;
}

/* ---- wake-up ---- */

extern "C" bool mg_wakeup_init(struct mg_mgr* mgr) {
    // A repeated call is harmless. The first one must finish before other threads call mg_wakeup,
    // which reads this pointer without a lock.
    if (mgr->wakeup != nullptr) {
        return true;
    }
    int fd = -1;
    struct mg_sock_wakeup* sock = mg_sock_wakeup_open(&fd);
    if (sock == nullptr) {
        MG_ERROR(("wake-up channel not available"));
        return false;
    }
    mgr->wakeup = new mg_wakeup_state{sock, fd, {}, {}, 0};
    return true;
}

// May be called from another thread. The payload is copied, so buf can be reused at once. True
// means queued, not delivered: the connection may be gone by the time the entry is served.
extern "C" bool mg_wakeup(struct mg_mgr* mgr, unsigned long id, const void* buf, size_t len) {
    mg_wakeup_state* w = mgr->wakeup;
    if (w == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(w->lock);
        // The limit is 4194304 bytes: with 4000000 waiting, another 200000 is refused. Reaching
        // the limit exactly is allowed.
        if (w->queued_bytes + len > WAKEUP_QUEUE_LIMIT) {
            return false;
        }
        w->queue.emplace_back(id, std::string(static_cast<const char*>(buf), buf == nullptr ? 0 : len));
        w->queued_bytes += len;
    }
    // Signalled after the entry is in the queue, so the woken poll finds it, and after the lock is
    // released, so that poll need not wait for it.
    mg_sock_wakeup_signal(w->sock);
    return true;
}

static struct mg_connection* find_conn(struct mg_mgr* mgr, unsigned long id) {
    for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
        if (c->id == id) {
            return c;
        }
    }
    return nullptr;
}

static void serve_wakeups(struct mg_mgr* mgr) {
    mg_wakeup_state* w = mgr->wakeup;
    if (w == nullptr) {
        return;
    }
    // Draining comes before taking the queue. An entry added after the swap then leaves its signal
    // pending for the next poll; in the reverse order its signal could be swallowed and the entry
    // left waiting.
    mg_sock_wakeup_drain(w->sock);
    std::deque<std::pair<unsigned long, std::string>> batch;
    {
        std::lock_guard<std::mutex> guard(w->lock);
        // Handlers run on the swapped-out batch without the lock, so they can call mg_wakeup
        // themselves. What they add is served by a later poll.
        batch.swap(w->queue);
        w->queued_bytes = 0;
    }
    for (auto& item : batch) {
        mg_connection* c = find_conn(mgr, item.first);
        // Entries for connections that are gone, closing or listening are dropped silently.
        if (c != nullptr && !c->is_closing && !c->is_listening) {
            // Points into the batch, so it is valid during the callback and no longer.
            struct mg_str data = mg_str_n(item.second.data(), item.second.size());
            mg_call(c, MG_EV_WAKEUP, &data);
        }
    }
}

/* ---- timers ---- */

extern "C" struct mg_timer*
mg_timer_add(struct mg_mgr* mgr, uint64_t milliseconds, unsigned flags, void (*fn)(void*), void* arg) {
    mg_timer* t = static_cast<mg_timer*>(calloc(1, sizeof(mg_timer)));
    if (t == nullptr) {
        return nullptr;
    }
    t->id = mgr->timerid++;
    t->period_ms = milliseconds;
    t->flags = flags & (MG_TIMER_REPEAT | MG_TIMER_RUN_NOW);
    t->fn = fn;
    t->arg = arg;
    uint64_t now = mg_millis();
    // A run-now timer is due at once but still fires from the next poll_timers, not from inside
    // this call.
    t->expire = (flags & MG_TIMER_RUN_NOW) ? now : now + milliseconds;
    t->next = mgr->timers;
    mgr->timers = t;
    return t;
}

// Unlinks and frees. The timer is dereferenced after a match in the list, so one that is not
// listed is ignored.
extern "C" void mg_timer_free(struct mg_timer** head, struct mg_timer* timer) {
    for (mg_timer** p = head; *p != nullptr; p = &(*p)->next) {
        if (*p == timer) {
            *p = timer->next;
            free(timer);
            return;
        }
    }
}

/* Fires every due timer once. A callback may add or free timers, itself included. */
static void poll_timers(struct mg_mgr* mgr, uint64_t now) {
    // Ids are collected first because a callback may free any timer and leave a saved pointer
    // dangling. Timers added by callbacks wait for the next round.
    std::vector<unsigned long> due;
    for (mg_timer* t = mgr->timers; t != nullptr; t = t->next) {
        if (t->expire <= now) {
            due.push_back(t->id);
        }
    }
    for (unsigned long id : due) {
        mg_timer* t = mgr->timers;
        while (t != nullptr && t->id != id) {
            t = t->next;
        }
        // An earlier callback in this round may have freed the timer or moved its expiry.
        if (t == nullptr || t->expire > now) {
            continue;
        }
        bool repeat = (t->flags & MG_TIMER_REPEAT) != 0;
        if (repeat) {
            // Stepping from the planned time avoids drift: expiry 1000, period 100, now 1030 gives
            // 1100. If that has passed too, as at now 1250, the missed rounds are skipped and it
            // becomes 1350. A period of 0 counts as 1 ms.
            t->expire += t->period_ms;
            if (t->expire <= now) {
                t->expire = now + (t->period_ms > 0 ? t->period_ms : 1);
            }
        } else {
            /* A one-shot timer is gone once it fired. */
            t->expire = UINT64_MAX;
        }
        t->flags |= MG_TIMER_CALLED;
        // Copied out because a one-shot timer is freed before its callback runs, and a repeating
        // one may be freed by it.
        void (*fn)(void*) = t->fn;
        void* arg = t->arg;
        if (!repeat) {
            mg_timer_free(&mgr->timers, t);
        }
        fn(arg);
    }
}

/* ---- polling ---- */

static void accept_conns(struct mg_connection* lc) {
    // At most 16 connections per poll, so a busy listener cannot hold up the others. The rest are
    // picked up next time.
    for (int i = 0; i < 16; i++) {
        struct mg_addr rem, loc;
        int fd = mg_sock_accept(lc->fd, &rem, &loc);
        if (fd < 0) {
            return;
        }
        mg_connection* c = mg_alloc_conn(lc->mgr);
        if (c == nullptr) {
            mg_sock_close(fd);
            return;
        }
        c->fd = fd;
        c->rem = rem;
        c->loc = loc;
        c->is_accepted = 1;
        // Accepted connections inherit the listener's handlers and their data. They are not in the
        // current poll's snapshot, so their reading starts with the next one.
        c->fn = lc->fn;
        c->fn_data = lc->fn_data;
        c->pfn = lc->pfn;
        c->pfn_data = lc->pfn_data;
        mg_call(c, MG_EV_OPEN, nullptr);
        mg_call(c, MG_EV_ACCEPT, nullptr);
    }
}

/* One datagram per read; those from any other address than the peer's are dropped. */
static void read_udp(struct mg_connection* c) {
    for (int round = 0; round < 8 && !c->is_closing; round++) {
        struct mg_iobuf* io = &c->recv;
        if (io->len >= MG_MAX_RECV_SIZE) {
            mg_error(c, "MG_MAX_RECV_SIZE");
            return;
        }
        // Room for a full MG_IO_SIZE is ensured before each read, as the part of a datagram that
        // does not fit would be lost.
        if (io->size - io->len < MG_IO_SIZE && !mg_iobuf_resize(io, io->len + MG_IO_SIZE)) {
            mg_error(c, "OOM");
            return;
        }
        struct mg_addr from = {};
        long n = mg_sock_recvfrom(c->fd, io->buf + io->len, MG_IO_SIZE, &from);
        if (n == MG_SOCK_WOULD_BLOCK) {
            return;
        }
        if (n < 0) {
            /* An ICMP unreachable: nothing listens there. */
            mg_error(c, "UDP receive failed");
            return;
        }
        // len has not moved yet, so a dropped datagram is overwritten by the next read.
        if (memcmp(from.ip, c->rem.ip, 4) != 0 || from.port != c->rem.port || c->is_draining) {
            continue;
        }
        io->len += (size_t)n;
        mg_call(c, MG_EV_READ, &n);
    }
}

static void read_conn(struct mg_connection* c) {
    if (c->is_udp) {
        read_udp(c);
        return;
    }
    for (int round = 0; round < 8 && !c->is_closing; round++) {
        // On a TLS connection the socket's bytes go to rtls and are handed to mg_tls_on_read, not
        // straight to recv.
        struct mg_iobuf* io = c->is_tls ? &c->rtls : &c->recv;
        // Reached when the handlers do not consume what arrives; the connection is then closed
        // with an error.
        if (io->len >= MG_MAX_RECV_SIZE) {
            mg_error(c, "MG_MAX_RECV_SIZE");
            return;
        }
        if (io->size - io->len < MG_IO_SIZE) {
            size_t want = io->len + MG_IO_SIZE;
            if (want > MG_MAX_RECV_SIZE) {
                want = MG_MAX_RECV_SIZE;
            }
            if (!mg_iobuf_resize(io, want)) {
                mg_error(c, "OOM");
                return;
            }
        }
        // Rounding to align can make the buffer larger than the limit, so the readable space is
        // capped again here.
        size_t space = io->size - io->len;
        if (io->len + space > MG_MAX_RECV_SIZE) {
            space = MG_MAX_RECV_SIZE - io->len;
        }
        long n = mg_sock_recv(c->fd, io->buf + io->len, space < MG_IO_SIZE ? space : MG_IO_SIZE);
        if (n == MG_SOCK_WOULD_BLOCK) {
            return;
        }
        // Zero is the peer's end of stream, negative a failure. Both close the connection without
        // an error event.
        if (n <= 0) {
            c->is_closing = 1;
            return;
        }
        io->len += (size_t)n;
        if (c->is_tls) {
            mg_tls_on_read(c);
        } else if (c->is_draining) {
            /* Nothing more is served: input is dropped. */
            io->len -= (size_t)n;
        } else {
            mg_call(c, MG_EV_READ, &n);
        }
    }
}

static void write_conn(struct mg_connection* c) {
    while (c->send.len > 0 && !c->is_closing) {
        long n = mg_sock_send(c->fd, c->send.buf, c->send.len);
        if (n == MG_SOCK_WOULD_BLOCK || n == 0) {
            return;
        }
        if (n < 0) {
            c->is_closing = 1;
            return;
        }
        // The socket may take part of the data; the sent front is removed and the loop offers the
        // rest.
        mg_iobuf_del(&c->send, 0, (size_t)n);
        // Gives back the storage after a large burst instead of holding it for an idle connection.
        if (c->send.len == 0 && c->send.size > 4 * MG_IO_SIZE) {
            mg_iobuf_resize(&c->send, 0);
        }
        mg_call(c, MG_EV_WRITE, &n);
    }
}

static void connect_done(struct mg_connection* c) {
    int error = mg_sock_connect_result(c->fd, &c->loc);
    if (error != 0) {
        mg_error(c, "connect failed: %d", error);
        return;
    }
    // Cleared before the event so the handler sees an established connection. is_tls is tested
    // after it, so a handler may turn TLS on during MG_EV_CONNECT.
    c->is_connecting = 0;
    mg_call(c, MG_EV_CONNECT, nullptr);
    if (c->is_tls) {
        mg_tls_on_connect(c);
    }
}

// Closing discards unsent output, while draining waits until the send buffer is empty.
static bool closes_now(const struct mg_connection* c) {
    return c->is_closing || (c->is_draining && c->send.len == 0);
}

// One round: wait, serve wake-ups, do socket work, send poll events, fire timers, then free
// finished connections. Freeing comes last so the pointers collected at the start stay valid
// throughout. All handlers called here run on the calling thread.
extern "C" void mg_mgr_poll(struct mg_mgr* mgr, int ms) {
    std::vector<mg_connection*> conns;
    std::vector<mg_sock_poll> fds;
    for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
        conns.push_back(c);
        bool want_write = c->is_connecting || (c->send.len > 0 && !c->is_listening);
        // Entry i of fds belongs to entry i of conns, which the loop after the wait relies on. A
        // connecting socket is watched for writing, the sign that the attempt has ended.
        fds.push_back(mg_sock_poll{c->fd, !c->is_connecting, want_write, false, false});
        if (closes_now(c)) {
            ms = 0;
        }
    }
    if (mgr->wakeup != nullptr) {
        // Added last so it does not shift the indexes shared with conns.
        fds.push_back(mg_sock_poll{mgr->wakeup->fd, true, false, false, false});
    }
    uint64_t now = mg_millis();
    for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
        if (c->proto != nullptr && c->proto->deadline != 0) {
            uint64_t wait = c->proto->deadline <= now ? 0 : c->proto->deadline - now;
            // A negative ms becomes a huge unsigned value, so any deadline is shorter: -1 with a
            // timer due in 250 ms waits 250. With nothing pending it is set to 0 below, so there
            // is no endless wait.
            if (wait < (uint64_t)ms) {
                ms = (int)wait;
            }
        }
    }
    for (mg_timer* t = mgr->timers; t != nullptr; t = t->next) {
        uint64_t wait = t->expire <= now ? 0 : t->expire - now;
        if (wait < (uint64_t)ms) {
            ms = (int)wait;
        }
    }
    if (ms < 0) {
        ms = 0;
    }
    mg_sock_poll_wait(fds.data(), fds.size(), ms);

    serve_wakeups(mgr);
    for (size_t i = 0; i < conns.size(); i++) {
        mg_connection* c = conns[i];
        c->is_readable = fds[i].readable;
        c->is_writable = fds[i].writable;
        // A wake-up handler or another connection's handler may have closed it since the snapshot.
        if (c->is_closing) {
            continue;
        }
        if (c->is_listening) {
            if (fds[i].readable) {
                accept_conns(c);
            }
            continue;
        }
        if (c->is_connecting) {
            if (fds[i].writable || fds[i].readable) {
                connect_done(c);
            }
            continue;
        }
        if (fds[i].readable) {
            read_conn(c);
        }
        // Refilled while less than MG_IO_SIZE is queued, so a file is fed in pieces instead of
        // being loaded whole.
        if (c->proto != nullptr && c->proto->serve_fd != nullptr && c->send.len < MG_IO_SIZE) {
            mg_http_serve_step(c);
        }
        // Tried whenever output is queued, even if the socket was not reported writable, so a
        // reply made in this round leaves at once. A full socket just returns would-block.
        if (c->send.len > 0) {
            write_conn(c);
        }
        // Writing may have made room, so the buffer is topped up; the next poll then waits for
        // writability.
        if (c->proto != nullptr && c->proto->serve_fd != nullptr && c->send.len < MG_IO_SIZE) {
            mg_http_serve_step(c);
        }
        if (c->proto != nullptr && c->proto->resume) {
            mg_http_resume(c);
            if (c->send.len > 0) {
                write_conn(c);
            }
        }
    }
    // Taken again because waiting and handlers used up time; the poll events and timers share this
    // value.
    now = mg_millis();
    for (mg_connection* c : conns) {
        if (!c->is_closing) {
            mg_call(c, MG_EV_POLL, &now);
        }
    }
    poll_timers(mgr, now);
    // Walks the live list, so connections created during this round are checked too. next is saved
    // because closing frees c.
    for (mg_connection* c = mgr->conns; c != nullptr;) {
        mg_connection* next = c->next;
        if (closes_now(c)) {
            mg_close_conn(c);
        }
        c = next;
    }
}
