#pragma once

/* Networking library: one event manager per thread that polls its connections (TCP over the
 * socket layer it was built for), with an HTTP server, WebSocket frames, a TLS client, timers,
 * cross-thread wake-ups, JSON getters, base64 and a printf with JSON and printer conversions.
 *
 * The user of the library supplies its clock, random source and log sink: mg_millis, mg_random,
 * mg_log_prefix and mg_log. */

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes read per receive call and the step the receive buffer grows by. */
#define MG_IO_SIZE 1460
/* Unread input a connection may hold; reaching it closes the connection with the error
 * "MG_MAX_RECV_SIZE". */
#define MG_MAX_RECV_SIZE 262144
/* User data area of a connection; wide enough for five pointers of the host. */
#define MG_DATA_SIZE 64
#define MG_MAX_HTTP_HEADERS 30

/* ---- strings ---- */

struct mg_str {
    const char* buf;
    size_t len;
};

#define MG_C_STR(text) {(text), sizeof(text) - 1}

struct mg_str mg_str(const char* text);
struct mg_str mg_str_n(const char* text, size_t len);
int mg_strcmp(struct mg_str a, struct mg_str b);
int mg_strcasecmp(struct mg_str a, struct mg_str b);
/* Glob: '*' and '#' match any run of characters ('/' included), '?' one character. When `caps`
 * is given it receives one slice per wildcard, then an empty one. */
bool mg_match(struct mg_str str, struct mg_str pattern, struct mg_str* caps);
/* Splits `s` at the first `sep` into `*a` and `*b` (either may be NULL); false for an empty `s`. */
bool mg_span(struct mg_str s, struct mg_str* a, struct mg_str* b, char sep);

/* ---- buffers ---- */

struct mg_iobuf {
    unsigned char* buf;
    size_t size;
    size_t len;
    size_t align;
};

/* Sizes are rounded up to `align`. False when the memory is not there (the buffer is kept). */
bool mg_iobuf_resize(struct mg_iobuf* io, size_t size);
void mg_iobuf_init(struct mg_iobuf* io, size_t size, size_t align);
void mg_iobuf_free(struct mg_iobuf* io);
/* Inserts at `offset`; returns `len`, or 0 when the buffer could not grow. */
size_t mg_iobuf_add(struct mg_iobuf* io, size_t offset, const void* buf, size_t len);
/* Removes `len` bytes at `offset`; returns what was removed. */
size_t mg_iobuf_del(struct mg_iobuf* io, size_t offset, size_t len);

/* ---- addresses ---- */

struct mg_addr {
    uint8_t ip[16]; /* IPv4 in the first four bytes, network order */
    uint16_t port;  /* network order */
    bool is_ip6;
};

/* ---- events and connections ---- */

enum {
    MG_EV_ERROR = 0,      /* const char* error text */
    MG_EV_OPEN = 1,       /* NULL */
    MG_EV_POLL = 2,       /* uint64_t* now in ms */
    MG_EV_RESOLVE = 3,    /* NULL */
    MG_EV_CONNECT = 4,    /* NULL */
    MG_EV_ACCEPT = 5,     /* NULL */
    MG_EV_TLS_HS = 6,     /* NULL */
    MG_EV_READ = 7,       /* long* bytes read */
    MG_EV_WRITE = 8,      /* long* bytes written */
    MG_EV_CLOSE = 9,      /* NULL */
    MG_EV_HTTP_HDRS = 10, /* struct mg_http_message* */
    MG_EV_HTTP_MSG = 11,  /* struct mg_http_message* */
    MG_EV_WS_OPEN = 12,   /* struct mg_http_message* of the upgrade */
    MG_EV_WS_MSG = 13,    /* struct mg_ws_message* */
    MG_EV_WS_CTL = 14,    /* struct mg_ws_message* */
    MG_EV_MQTT_CMD = 15,
    MG_EV_MQTT_MSG = 16,
    MG_EV_MQTT_OPEN = 17,
    MG_EV_SNTP_TIME = 18,
    MG_EV_WAKEUP = 19, /* struct mg_str* the bytes given to mg_wakeup */
    MG_EV_USER = 20,
};

struct mg_connection;
struct mg_mgr;
typedef void (*mg_event_handler_t)(struct mg_connection* c, int ev, void* ev_data);

struct mg_timer {
    unsigned long id;
    uint64_t period_ms;
    /* When it fires next (mg_millis); the caller may move it. */
    uint64_t expire;
    unsigned flags;
    void (*fn)(void* arg);
    void* arg;
    struct mg_timer* next;
};

#define MG_TIMER_ONCE    0
#define MG_TIMER_REPEAT  1
#define MG_TIMER_RUN_NOW 2
/* Internal: set once the timer has fired at least once. */
#define MG_TIMER_CALLED 4

struct mg_mgr {
    struct mg_connection* conns;
    struct mg_timer* timers;
    unsigned long nextid;
    unsigned long timerid;
    /* Cross-thread wake-up state (mg_wakeup_init). */
    struct mg_wakeup_state* wakeup;
    void* userdata;
};

/* Per-connection state of the protocols (HTTP parser position, WebSocket, TLS, file serving). */
struct mg_conn_proto;

struct mg_connection {
    struct mg_connection* next;
    struct mg_mgr* mgr;
    struct mg_addr loc;
    struct mg_addr rem;
    int fd;
    unsigned long id;
    struct mg_iobuf recv;
    struct mg_iobuf send;
    struct mg_iobuf rtls;
    mg_event_handler_t fn;
    void* fn_data;
    /* Protocol handler, called before `fn`; set it to NULL to take the raw bytes. */
    mg_event_handler_t pfn;
    void* pfn_data;
    alignas(void*) char data[MG_DATA_SIZE];
    void* tls;
    struct mg_conn_proto* proto;
    unsigned is_listening : 1;
    unsigned is_client : 1;
    unsigned is_accepted : 1;
    unsigned is_connecting : 1;
    unsigned is_tls : 1;
    unsigned is_tls_hs : 1;
    unsigned is_udp : 1;
    unsigned is_websocket : 1;
    unsigned is_draining : 1;
    unsigned is_closing : 1;
    unsigned is_full : 1;
    unsigned is_readable : 1;
    unsigned is_writable : 1;
};

void mg_mgr_init(struct mg_mgr* mgr);
/* Serves every connection once, waiting at most `ms` (less when a timer is due). */
void mg_mgr_poll(struct mg_mgr* mgr, int ms);
void mg_mgr_free(struct mg_mgr* mgr);

/* "tcp://ADDR:PORT" or "http://ADDR[:PORT]" (port 80 by default); ADDR is a dotted IPv4 address,
 * "0.0.0.0" listens on every interface. */
struct mg_connection* mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
struct mg_connection*
mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);
/* Plain TCP client to "tcp://ADDR:PORT"; MG_EV_CONNECT when it is up, MG_EV_ERROR otherwise.
 * "udp://ADDR:PORT" gives a datagram connection to that peer (MG_EV_CONNECT at once; one
 * MG_EV_READ per datagram from it, others are dropped). ADDR may be a host name. */
struct mg_connection*
mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

bool mg_send(struct mg_connection* c, const void* buf, size_t len);
size_t mg_printf(struct mg_connection* c, const char* fmt, ...);
size_t mg_vprintf(struct mg_connection* c, const char* fmt, va_list* ap);
/* Calls the connection's handlers: the protocol handler first, then `fn`. */
void mg_call(struct mg_connection* c, int ev, void* ev_data);
void mg_error(struct mg_connection* c, const char* fmt, ...);

/* ---- cross-thread wake-up ---- */

/* Once per manager, on its thread, before mg_wakeup is used. */
bool mg_wakeup_init(struct mg_mgr* mgr);
/* From any thread (also one that never used a socket): the connection `id` receives
 * MG_EV_WAKEUP with a copy of the bytes on the manager's thread. False when they could not be
 * queued. */
bool mg_wakeup(struct mg_mgr* mgr, unsigned long id, const void* buf, size_t len);

/* ---- timers ---- */

struct mg_timer*
mg_timer_add(struct mg_mgr* mgr, uint64_t milliseconds, unsigned flags, void (*fn)(void*), void* arg);
void mg_timer_free(struct mg_timer** head, struct mg_timer* timer);

/* ---- formatted output ---- */

typedef void (*mg_pfn_t)(char ch, void* param);
typedef size_t (*mg_pm_t)(mg_pfn_t out, void* param, va_list* ap);

/* printf conversions plus %m and %M: both take a printer (mg_pm_t) and that printer's own
 * arguments; %m puts its output between double quotes. */
size_t mg_xprintf(mg_pfn_t out, void* param, const char* fmt, ...);
size_t mg_vxprintf(mg_pfn_t out, void* param, const char* fmt, va_list* ap);
size_t mg_snprintf(char* buf, size_t len, const char* fmt, ...);
size_t mg_vsnprintf(char* buf, size_t len, const char* fmt, va_list* ap);
/* A heap copy (free it with free), NULL without memory. */
char* mg_mprintf(const char* fmt, ...);
char* mg_vmprintf(const char* fmt, va_list* ap);

/* Printer of a JSON-escaped text: arguments (size_t len, or 0 for strlen; const char* text). */
size_t mg_print_esc(mg_pfn_t out, void* param, va_list* ap);
#define MG_ESC(text) mg_print_esc, (size_t)0, (const char*)(text)
/* Printer of base64: arguments (size_t len, const void* bytes). */
size_t mg_print_base64(mg_pfn_t out, void* param, va_list* ap);
/* Printers of an address: argument (const struct mg_addr*). */
size_t mg_print_ip(mg_pfn_t out, void* param, va_list* ap);
size_t mg_print_ip_port(mg_pfn_t out, void* param, va_list* ap);

/* ---- base64 ---- */

/* Returns the length written (NUL-terminated), 0 when `len` is too small. */
size_t mg_base64_encode(const unsigned char* p, size_t n, char* buf, size_t len);
/* Returns the decoded length (NUL-terminated), 0 for bad input or too small a buffer. */
size_t mg_base64_decode(const char* src, size_t n, char* dst, size_t len);

/* ---- URLs and paths ---- */

/* Decodes %xx (and '+' as a space when `is_form_url_encoded`). Returns the length written
 * (NUL-terminated), or -1 for a bad escape or too small a buffer. */
int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form_url_encoded);
/* False for a path with a ".." element, a backslash or a NUL. */
bool mg_path_is_sane(struct mg_str path);
/* IPv4 dotted address to `addr` (port untouched). */
bool mg_aton(struct mg_str text, struct mg_addr* addr);

/* ---- HTTP ---- */

struct mg_http_header {
    struct mg_str name;
    struct mg_str value;
};

/* Slices into the connection's receive buffer, valid during the event. */
struct mg_http_message {
    struct mg_str method;
    struct mg_str uri;
    struct mg_str query;
    struct mg_str proto;
    struct mg_http_header headers[MG_MAX_HTTP_HEADERS];
    struct mg_str body;
    struct mg_str head;
    struct mg_str message;
};

/* Parses one request head: its length, 0 while incomplete, -1 when malformed, -2 when over the
 * head limit. */
int mg_http_parse(const char* s, size_t len, struct mg_http_message* hm);
/* Bound of a request head in bytes. */
#define MG_HTTP_MAX_HEAD_SIZE 8192
/* Case-insensitive; NULL when absent. */
struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name);
/* Form-decodes the variable `name` of a query or form text into `dst`. Returns its length, -1
 * when missing, -2 when `dst` is too small (or absent), -3 when it does not decode. */
int mg_http_get_var(const struct mg_str* buf, const char* name, char* dst, size_t dst_len);
/* Status line, `headers` (each line ending in "\r\n", or NULL), Content-Length and the body. */
void mg_http_reply(struct mg_connection* c, int status_code, const char* headers, const char* fmt, ...);

/* The status of a response message (MG_EV_HTTP_HDRS and MG_EV_HTTP_MSG on client connections
 * carry the protocol in `method`, the status code in `uri` and the reason in `proto`). */
int mg_http_status(const struct mg_http_message* hm);
/* HTTP client to "http://HOST[:PORT]/..." or "https://..." (the caller starts TLS on
 * MG_EV_CONNECT and sends the request). MG_EV_HTTP_HDRS once the response head is in,
 * MG_EV_HTTP_MSG once its body is (at the close when no length was announced). A head or a body
 * kept for MG_EV_HTTP_MSG that cannot fit the receive limit closes with "MG_MAX_RECV_SIZE";
 * a handler that sets `pfn` to NULL at MG_EV_HTTP_HDRS takes the body as raw reads. */
struct mg_connection*
mg_http_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

/* Parts of "scheme://host[:port][/uri]": the host, the port (the scheme's default), the URI
 * from its first "/" ("/" when none) and whether the scheme is one over TLS. */
struct mg_str mg_url_host(const char* url);
unsigned short mg_url_port(const char* url);
const char* mg_url_uri(const char* url);
bool mg_url_is_ssl(const char* url);

struct mg_fs {
    /* Returns 0 when missing, else MG_FS_READ | MG_FS_WRITE, plus MG_FS_DIR for a folder. */
    int (*st)(const char* path, size_t* size, time_t* mtime);
    void (*ls)(const char* path, void (*fn)(const char* name, void* userdata), void* userdata);
    void* (*op)(const char* path, int flags);
    void (*cl)(void* fd);
    size_t (*rd)(void* fd, void* buf, size_t len);
    size_t (*wr)(void* fd, const void* buf, size_t len);
    bool (*sk)(void* fd, size_t offset);
    bool (*mv)(const char* from, const char* to);
    bool (*rm)(const char* path);
    bool (*mkd)(const char* path);
};

enum { MG_FS_READ = 1, MG_FS_WRITE = 2, MG_FS_DIR = 4 };

struct mg_fd {
    void* fd;
    struct mg_fs* fs;
};

struct mg_fd* mg_fs_open(struct mg_fs* fs, const char* path, int flags);
void mg_fs_close(struct mg_fd* fd);
/* The whole file on the heap, NUL-terminated (free `buf` with free); {NULL, 0} on failure. */
struct mg_str mg_file_read(struct mg_fs* fs, const char* path);
bool mg_file_write(struct mg_fs* fs, const char* path, const void* buf, size_t len);

struct mg_http_serve_opts {
    const char* root_dir;
    const char* ssi_pattern;
    /* Lines ending in "\r\n", added to every reply. */
    const char* extra_headers;
    /* "ext=type,ext=type"; "*=type" for every other extension. */
    const char* mime_types;
    const char* page404;
    struct mg_fs* fs;
};

/* Serves the URI below `root_dir`: a folder serves its "index.html"; no listings. */
void mg_http_serve_dir(struct mg_connection* c, struct mg_http_message* hm, const struct mg_http_serve_opts* opts);
void mg_http_serve_file(
    struct mg_connection* c, struct mg_http_message* hm, const char* path, const struct mg_http_serve_opts* opts
);

/* ---- WebSocket ---- */

#define WEBSOCKET_OP_CONTINUE 0
#define WEBSOCKET_OP_TEXT     1
#define WEBSOCKET_OP_BINARY   2
#define WEBSOCKET_OP_CLOSE    8
#define WEBSOCKET_OP_PING     9
#define WEBSOCKET_OP_PONG     10

/* Largest message a WebSocket receives; a longer one closes the connection with 1009. */
#define MG_WS_MAX_MESSAGE_SIZE 16384

struct mg_ws_message {
    struct mg_str data;
    /* The frame's first byte: FIN (0x80) and the opcode. */
    uint8_t flags;
};

/* Answers the upgrade request `hm` (extra header lines from `fmt`, or NULL) and makes `c` a
 * WebSocket: MG_EV_WS_OPEN now, then MG_EV_WS_MSG and MG_EV_WS_CTL. */
void mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* fmt, ...);
size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op);
size_t mg_ws_printf(struct mg_connection* c, int op, const char* fmt, ...);

/* ---- TLS client ---- */

struct mg_tls_opts {
    struct mg_str ca;   /* PEM: the authorities the server's chain must lead to (required) */
    struct mg_str cert; /* PEM: own certificate chain for servers that ask, or empty */
    struct mg_str key;  /* PEM: its private key */
    struct mg_str name; /* server name: SNI and the name its certificate must carry */
};

/* Makes `c` a TLS client; MG_EV_TLS_HS after the handshake, MG_EV_ERROR and close on any
 * failure (the server's chain is always verified). */
void mg_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts);

/* ---- MQTT 3.1.1 client ---- */

#define MQTT_CMD_CONNECT     1
#define MQTT_CMD_CONNACK     2
#define MQTT_CMD_PUBLISH     3
#define MQTT_CMD_PUBACK      4
#define MQTT_CMD_PUBREC      5
#define MQTT_CMD_PUBREL      6
#define MQTT_CMD_PUBCOMP     7
#define MQTT_CMD_SUBSCRIBE   8
#define MQTT_CMD_SUBACK      9
#define MQTT_CMD_UNSUBSCRIBE 10
#define MQTT_CMD_UNSUBACK    11
#define MQTT_CMD_PINGREQ     12
#define MQTT_CMD_PINGRESP    13
#define MQTT_CMD_DISCONNECT  14

/* Results of mg_mqtt_parse. */
#define MQTT_OK         0
#define MQTT_INCOMPLETE 1
#define MQTT_MALFORMED  2

struct mg_mqtt_opts {
    struct mg_str user;      /* the user flag is set when not empty */
    struct mg_str pass;      /* the password flag is set when not empty */
    struct mg_str client_id; /* empty: 20 random letters and digits */
    struct mg_str topic;     /* publish, subscribe */
    struct mg_str message;   /* publish */
    uint8_t qos;
    uint8_t version; /* 4 (3.1.1); 0 means 4 */
    uint16_t keepalive; /* seconds; 0: no PINGREQ is ever sent */
    bool retain;
    bool clean;
};

/* One packet; slices into the receive buffer, valid during the event. */
struct mg_mqtt_message {
    struct mg_str topic; /* PUBLISH */
    struct mg_str data;  /* PUBLISH payload; SUBACK return codes */
    struct mg_str dgram; /* the whole packet */
    uint16_t id;         /* packet identifier, 0 when the packet has none */
    uint8_t cmd;         /* MQTT_CMD_* */
    uint8_t qos;         /* PUBLISH */
    uint8_t ack;         /* CONNACK return code, first SUBACK return code */
};

/* Connects to "mqtt://HOST[:1883]" or "mqtts://HOST[:8883]" (the caller starts TLS on
 * MG_EV_CONNECT) and queues the CONNECT packet. Events: MG_EV_MQTT_CMD (struct
 * mg_mqtt_message*) for every packet received, MG_EV_MQTT_OPEN (int* CONNACK return code),
 * MG_EV_MQTT_MSG (struct mg_mqtt_message*) for each PUBLISH, once per QoS-2 identifier until
 * its PUBREL. Acknowledgements of both directions (PUBACK, PUBREC, PUBREL, PUBCOMP) are sent by
 * the library. A packet that cannot fit the receive limit closes with "MG_MAX_RECV_SIZE". */
struct mg_connection* mg_mqtt_connect(
    struct mg_mgr* mgr, const char* url, const struct mg_mqtt_opts* opts, mg_event_handler_t fn, void* fn_data
);
void mg_mqtt_login(struct mg_connection* c, const struct mg_mqtt_opts* opts);
/* Returns the packet identifier (0 for QoS 0). */
uint16_t mg_mqtt_pub(struct mg_connection* c, const struct mg_mqtt_opts* opts);
void mg_mqtt_sub(struct mg_connection* c, const struct mg_mqtt_opts* opts);
void mg_mqtt_ping(struct mg_connection* c);
void mg_mqtt_disconnect(struct mg_connection* c, const struct mg_mqtt_opts* opts);
void mg_mqtt_send_header(struct mg_connection* c, uint8_t cmd, uint8_t flags, uint32_t len);
/* One packet at the start of `buf`: MQTT_OK (and `m`), MQTT_INCOMPLETE or MQTT_MALFORMED. */
int mg_mqtt_parse(const uint8_t* buf, size_t len, uint8_t version, struct mg_mqtt_message* m);

/* ---- SNTP client ---- */

/* The library's own time server: a name of the local network, never a public host. */
#define MG_SNTP_DEFAULT_URL "udp://time.test:123"
/* How long one request may take, name resolution included. */
#define MG_SNTP_TIMEOUT_MS 3000

/* Sends one SNTP request to "udp://HOST[:PORT]" (NULL: MG_SNTP_DEFAULT_URL). MG_EV_SNTP_TIME
 * (int64_t* milliseconds since 1970) for an answer that passes the checks (a server's mode,
 * version 3 or 4, stratum 1 to 15, no alarm, our own transmit time returned, from the server's
 * address and port), then the close. A failed check, or no answer within MG_SNTP_TIMEOUT_MS,
 * closes with MG_EV_ERROR. */
struct mg_connection*
mg_sntp_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

/* ---- JSON getters ---- */

#define MG_JSON_INVALID   (-1)
#define MG_JSON_TOO_DEEP  (-2)
#define MG_JSON_NOT_FOUND (-4)

/* `path`: "$" then ".key" and "[index]" steps. Returns the offset of the value in `json` and its
 * length in `*toklen`, or a negative MG_JSON_ code. */
int mg_json_get(struct mg_str json, const char* path, int* toklen);
bool mg_json_get_num(struct mg_str json, const char* path, double* v);
bool mg_json_get_bool(struct mg_str json, const char* path, bool* v);
long mg_json_get_long(struct mg_str json, const char* path, long dflt);
/* A heap copy of the decoded string (free it with free), NULL when not a string. */
char* mg_json_get_str(struct mg_str json, const char* path);

/* ---- log ---- */

enum { MG_LL_NONE, MG_LL_ERROR, MG_LL_INFO, MG_LL_DEBUG, MG_LL_VERBOSE };
extern int mg_log_level;
void mg_log_set(int level);

#define MG_LOG(level, args)                                            \
    do {                                                               \
        if ((level) <= mg_log_level) {                                 \
            mg_log_prefix((level), __FILE__, __LINE__, __func__);      \
            mg_log args;                                               \
        }                                                              \
    } while (0)
#define MG_ERROR(args)   MG_LOG(MG_LL_ERROR, args)
#define MG_INFO(args)    MG_LOG(MG_LL_INFO, args)
#define MG_DEBUG(args)   MG_LOG(MG_LL_DEBUG, args)
#define MG_VERBOSE(args) MG_LOG(MG_LL_VERBOSE, args)

/* ---- supplied by the library's user ---- */

uint64_t mg_millis(void);
bool mg_random(void* buf, size_t len);
void mg_log_prefix(int level, const char* file, int line, const char* fname);
void mg_log(const char* fmt, ...);

#ifdef __cplusplus
}
#endif
