/* HTTP server: request heads through http-parser, bodies by Content-Length, keep-alive and
 * pipelining, replies, and file serving through a file-system table. */

#include "mg_internal.h"

#include <http_parser.h>

#include <cctype>
#include <cstdio>
#include <strings.h>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the bytes of a connection's receive buffer into request messages and sends answers back.
// On a read event, mg_http_proto_handler parses the head, raises MG_EV_HTTP_HDRS once, waits until
// the announced body is in, parses again, raises MG_EV_HTTP_MSG and deletes the request. The
// messages are slices of that buffer, so they hold only while it stays put. State kept between
// events lives in mg_conn_proto: hdrs_sent for the current request, serve_fd and serve_left for a
// file going out. An open file holds back the next request; when mg_http_serve_step closes it,
// resume is set and mg_http_resume raises the read event again.
struct HeadParse {
    struct mg_http_message* hm;
    const char* base;
    // Counts on past MG_MAX_HTTP_HEADERS although nothing is stored there; parse_head needs the
    // true number to refuse the request.
    size_t headers;
    // True after a value piece, so the next name piece starts a new header instead of extending
    // the current name.
    bool in_value;
    bool complete;
    // Not set by a callback: the header loops that run after the parse fill it in.
    bool has_transfer_encoding;
};

int on_url(http_parser* p, const char* at, size_t len) {
    HeadParse* h = static_cast<HeadParse*>(p->data);
    h->hm->uri = mg_str_n(at, len);
    return 0;
}

// http_parser may hand over a name in several pieces. A piece that follows a value, or the very
// first one, opens a new table entry; any other piece extends the name already begun.
int on_header_field(http_parser* p, const char* at, size_t len) {
    HeadParse* h = static_cast<HeadParse*>(p->data);
    if (h->in_value || h->headers == 0) {
        h->in_value = false;
        h->headers++;
        if (h->headers <= MG_MAX_HTTP_HEADERS) {
            h->hm->headers[h->headers - 1].name = mg_str_n(at, len);
            // Until a value arrives, the entry holds an empty slice right behind the name rather
            // than a null pointer.
            h->hm->headers[h->headers - 1].value = mg_str_n(at + len, 0);
        }
    } else if (h->headers <= MG_MAX_HTTP_HEADERS) {
        /* Continues in the same head: slices stay contiguous. */
        h->hm->headers[h->headers - 1].name.len = (size_t)(at + len - h->hm->headers[h->headers - 1].name.buf);
    }
    return 0;
}

int on_header_value(http_parser* p, const char* at, size_t len) {
    HeadParse* h = static_cast<HeadParse*>(p->data);
    // Without a name there is no entry, and headers - 1 would index in front of the table.
    if (h->headers == 0) {
        return 0;
    }
    if (h->headers <= MG_MAX_HTTP_HEADERS) {
        struct mg_str* v = &h->hm->headers[h->headers - 1].value;
        if (!h->in_value) {
            *v = mg_str_n(at, len);
        } else {
            // The length runs from the start of the first piece to the end of this one, so bytes
            // between two pieces of a folded value stay in the slice.
            v->len = (size_t)(at + len - v->buf);
        }
    }
    // Set for headers beyond the table too; otherwise the next name would count as a continuation
    // and the total would come out too low.
    h->in_value = true;
    return 0;
}

// Tells a finished head from input that merely ran out. The pause makes http_parser_execute stop
// with HPE_PAUSED, which the callers accept as success.
int on_headers_complete(http_parser* p) {
    HeadParse* h = static_cast<HeadParse*>(p->data);
    h->complete = true;
    /* Only the head is parsed here; the body is counted by the caller. */
    http_parser_pause(p, 1);
    return 0;
}

/* Where the head ends (after its empty line), or 0 when it has not arrived yet. */
size_t find_head_end(const char* s, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (s[i] == '\n') {
            // Bare line feeds count as line ends as well. In "GET / HTTP/1.1\n\n" the first one is
            // at index 14, so the result is 16.
            if (i + 1 < len && s[i + 1] == '\n') {
                return i + 2;
            }
            // For "A\r\n\r\n" the first line feed is at index 2 and the result is 5, the offset
            // just past the empty line. If its last byte has not arrived, the scan runs out and
            // gives 0.
            if (i + 2 < len && s[i + 1] == '\r' && s[i + 2] == '\n') {
                return i + 3;
            }
        }
    }
    return 0;
}

// Narrows the slice and leaves the bytes alone. A slice of nothing but blanks is emptied by the
// first loop, and the second one then has nothing to do.
struct mg_str trim(struct mg_str s) {
    while (s.len > 0 && (s.buf[s.len - 1] == ' ' || s.buf[s.len - 1] == '\t')) {
        s.len--;
    }
    while (s.len > 0 && (s.buf[0] == ' ' || s.buf[0] == '\t')) {
        s.buf++;
        s.len--;
    }
    return s;
}

struct ParserSetup {
    ParserSetup() {
        /* Request heads are bounded by MG_HTTP_MAX_HEAD_SIZE before they reach the parser;
         * response heads only by the receive limit. */
        http_parser_set_max_header_size(MG_MAX_RECV_SIZE);
    }
};

} // namespace

/* Body length announced by the head: Content-Length, or 0. -1 for a body the server cannot take
 * (a transfer coding without a length). */
static long long body_length(struct mg_http_message* hm, bool has_transfer_encoding, const http_parser* p) {
    // The flag is tested rather than the number, because http_parser keeps ULLONG_MAX in
    // content_length until a header sets it.
    if (has_transfer_encoding && (p->flags & F_CONTENTLENGTH) == 0) {
        return -1;
    }
    if ((p->flags & F_CONTENTLENGTH) == 0) {
        return 0;
    }
    (void)hm;
    return (long long)p->content_length;
}

// Returns the head's length, 0 when more bytes are needed, -1 for a malformed head and -2 for one
// with too many bytes or headers. `*body` is written only on a positive result. All slices in `hm`
// point into `s`, which has to outlive them.
static int parse_head(const char* s, size_t len, struct mg_http_message* hm, long long* body) {
    // A function-local static is constructed on the first call only, so the parser's process-wide
    // header limit is in place before the first head is parsed.
    static ParserSetup setup;
    (void)setup;
    memset(hm, 0, sizeof(*hm));
    size_t head_len = find_head_end(s, len);
    if (head_len == 0) {
        // Once more than the limit has arrived without an empty line, the head cannot end within
        // it, so there is no point in waiting for more.
        return len > MG_HTTP_MAX_HEAD_SIZE ? -2 : 0;
    }
    if (head_len > MG_HTTP_MAX_HEAD_SIZE) {
        return -2;
    }
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    HeadParse h{hm, s, 0, false, false, false};
    parser.data = &h;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = on_url;
    settings.on_header_field = on_header_field;
    settings.on_header_value = on_header_value;
    settings.on_headers_complete = on_headers_complete;
    // Only the head is passed in, so body bytes or a pipelined request behind it never reach the
    // parser.
    http_parser_execute(&parser, &settings, s, head_len);
    enum http_errno error = HTTP_PARSER_ERRNO(&parser);
    if (error == HPE_HEADER_OVERFLOW) {
        return -2;
    }
    if (!h.complete || (error != HPE_OK && error != HPE_PAUSED)) {
        return -1;
    }
    /* A header the table cannot keep would be invisible to every rule that looks for it (an
     * Origin behind thirty others): such a request is refused whole, never served without it. */
    if (h.headers > MG_MAX_HTTP_HEADERS) {
        return -2;
    }
    for (size_t i = 0; i < h.headers; i++) {
        hm->headers[i].value = trim(hm->headers[i].value);
        if (mg_strcasecmp(hm->headers[i].name, mg_str("Transfer-Encoding")) == 0) {
            h.has_transfer_encoding = true;
        }
    }
    /* Request line: method, target, protocol, as slices of the head. */
    const char* line_end = static_cast<const char*>(memchr(s, '\n', head_len));
    size_t method_len = 0;
    while (method_len < head_len && s[method_len] != ' ') {
        method_len++;
    }
    hm->method = mg_str_n(s, method_len);
    // Has to run before the query is cut off below: uri must still span the whole target for its
    // end to lead to the protocol.
    const char* proto = hm->uri.buf + hm->uri.len;
    while (proto < line_end && *proto == ' ') {
        proto++;
    }
    const char* proto_end = line_end;
    while (proto_end > proto && (proto_end[-1] == '\r' || proto_end[-1] == ' ')) {
        proto_end--;
    }
    hm->proto = mg_str_n(proto, (size_t)(proto_end - proto));
    // "/a?x=1" has 6 bytes with the mark at 2, which leaves a query of 6 - 2 - 1 = 3 bytes, "x=1",
    // and a uri of 2 bytes, "/a". Without a mark, query stays null from the memset.
    const char* q = static_cast<const char*>(memchr(hm->uri.buf, '?', hm->uri.len));
    if (q != nullptr) {
        hm->query = mg_str_n(q + 1, (size_t)(hm->uri.buf + hm->uri.len - q - 1));
        hm->uri.len = (size_t)(q - hm->uri.buf);
    }
    hm->head = mg_str_n(s, head_len);
    *body = body_length(hm, h.has_transfer_encoding, &parser);
    // The slice has the announced length and may reach beyond `len`. Nobody may read it to its end
    // before head_len plus that many bytes have arrived.
    hm->body = mg_str_n(s + head_len, *body > 0 ? (size_t)*body : 0);
    hm->message = mg_str_n(s, head_len + hm->body.len);
    return (int)head_len;
}

// A positive result means that the head is whole, not the body. A caller that needs the body
// compares `len` with hm->message.len.
extern "C" int mg_http_parse(const char* s, size_t len, struct mg_http_message* hm) {
    long long body = 0;
    int n = parse_head(s, len, hm, &body);
    if (n > 0 && body < 0) {
        return -1;
    }
    return n;
}

// The first match wins, in any letter case. The memset in the parse functions leaves unused names
// empty, and that ends the search. The result points into `hm` and lives no longer than it.
extern "C" struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name) {
    struct mg_str key = mg_str(name);
    for (size_t i = 0; i < MG_MAX_HTTP_HEADERS && hm->headers[i].name.len > 0; i++) {
        if (mg_strcasecmp(hm->headers[i].name, key) == 0) {
            return &hm->headers[i].value;
        }
    }
    return nullptr;
}

// Returns the decoded length, -1 when the variable is absent, -2 when `dst` has no room and -3
// when decoding fails. Names match in any letter case, and the first match decides even if its
// value is unusable.
extern "C" int mg_http_get_var(const struct mg_str* buf, const char* name, char* dst, size_t dst_len) {
    if (dst == nullptr || dst_len == 0) {
        return -2;
    }
    // Leaves an empty string for callers that ignore the result when nothing is found.
    dst[0] = '\0';
    if (buf == nullptr || buf->buf == nullptr || name == nullptr) {
        return -1;
    }
    size_t name_len = strlen(name);
    struct mg_str rest = *buf, pair;
    while (mg_span(rest, &pair, &rest, '&')) {
        const char* eq = static_cast<const char*>(memchr(pair.buf, '=', pair.len));
        // A pair without "=" is all name and gets an empty value: in "a&b=2", "a" is present but
        // empty.
        size_t key_len = eq == nullptr ? pair.len : (size_t)(eq - pair.buf);
        if (key_len != name_len || strncasecmp(pair.buf, name, name_len) != 0) {
            continue;
        }
        const char* value = eq == nullptr ? pair.buf + pair.len : eq + 1;
        size_t value_len = (size_t)(pair.buf + pair.len - value);
        /* A value that cannot fit is "too small a buffer", whatever its escapes decode to. */
        size_t decoded_min = 0;
        // Counts each escape as one byte. "a%20b" has 5 characters but counts 3, so with the
        // terminator it needs a `dst` of at least 4 bytes.
        for (size_t i = 0; i < value_len; i++, decoded_min++) {
            if (value[i] == '%') {
                i += 2;
            }
        }
        if (decoded_min + 1 > dst_len) {
            return -2;
        }
        int n = mg_url_decode(value, value_len, dst, dst_len, 1);
        if (n < 0) {
            dst[0] = '\0';
            return -3;
        }
        return n;
    }
    return -1;
}

/* The standard reason phrase of a status code; empty for a code without one (the status line
 * then ends after the code, which the grammar allows). */
static const char* status_text(int code) {
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
    }
}

// `headers` goes out as it stands right before Content-Length, so every line in it has to bring
// its own "\r\n". The body is formatted first because its length belongs in the head.
extern "C" void mg_http_reply(struct mg_connection* c, int code, const char* headers, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* body = mg_vmprintf(fmt, &ap);
    va_end(ap);
    // Measured with strlen, so a body ends at its first zero byte. If formatting gave null, the
    // reply still goes out with length 0.
    size_t len = body == nullptr ? 0 : strlen(body);
    mg_printf(c, "HTTP/1.1 %d %s\r\n%sContent-Length: %lu\r\n\r\n", code, status_text(code),
              headers == nullptr ? "" : headers, (unsigned long)len);
    mg_send(c, body, len);
    free(body);
}

/* Answers a request the server cannot take and closes once the answer is out. */
static void refuse(struct mg_connection* c, int code) {
    mg_http_reply(c, code, "", "%s\n", status_text(code));
    // Draining lets the queued answer go out before the connection closes.
    c->is_draining = 1;
    // After a head or body that cannot be delimited, nobody can tell where the next request
    // starts, so later bytes must not be parsed as one.
    c->pfn = nullptr;
    mg_iobuf_del(&c->recv, 0, c->recv.len);
}

/* Whether `list` (a Connection header's comma-separated options) names `option`. */
static bool has_connection_option(const struct mg_str* list, const char* option) {
    if (list == nullptr) {
        return false;
    }
    struct mg_str rest = *list, item;
    // Compares whole items, not substrings: "Keep-Alive, Upgrade" splits in two, and the first
    // matches "keep-alive" once its case is ignored.
    while (mg_span(rest, &item, &rest, ',')) {
        if (mg_strcasecmp(trim(item), mg_str(option)) == 0) {
            return true;
        }
    }
    return false;
}

/* The request is the last on its connection: it asks for "close", or it is HTTP/1.0 without
 * "keep-alive" (HTTP/1.1 persistence rules). */
static bool ends_connection(struct mg_http_message* hm) {
    struct mg_str* connection = mg_http_get_header(hm, "Connection");
    // Tested first, so "close" wins when a header names both options.
    if (has_connection_option(connection, "close")) {
        return true;
    }
    bool http10 = mg_strcasecmp(hm->proto, mg_str("HTTP/1.0")) == 0;
    return http10 && !has_connection_option(connection, "keep-alive");
}

void mg_http_proto_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    if (ev != MG_EV_READ) {
        return;
    }
    // Loops because one read can bring several pipelined requests. The conditions are tested
    // afresh each round, since a handler may have swapped pfn or begun to close the connection.
    while (c->pfn == mg_http_proto_handler && !c->is_closing && !c->is_draining) {
        if (c->is_websocket) {
            mg_ws_on_read(c);
            return;
        }
        mg_conn_proto* proto = mg_proto(c);
        if (proto == nullptr) {
            mg_error(c, "OOM");
            return;
        }
        /* One request at a time: the next waits while a file goes out. */
        if (proto->serve_fd != nullptr) {
            return;
        }
        /* Blank lines between requests are allowed. */
        size_t blank = 0;
        while (blank < c->recv.len && (c->recv.buf[blank] == '\r' || c->recv.buf[blank] == '\n')) {
            blank++;
        }
        if (blank > 0 && !proto->hdrs_sent) {
            mg_iobuf_del(&c->recv, 0, blank);
        }
        if (c->recv.len == 0) {
            return;
        }
        struct mg_http_message hm;
        long long body = 0;
        // Each read parses the head from its start again; no parser state is kept between events.
        int n = parse_head(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm, &body);
        if (n == 0) {
            return;
        }
        if (n == -2) {
            refuse(c, 431);
            return;
        }
        if (n < 0) {
            refuse(c, 400);
            return;
        }
        if (body < 0) {
            refuse(c, 411);
            return;
        }
        // While a long body trickles in, the same head is parsed on every read. This flag keeps
        // MG_EV_HTTP_HDRS to one per request.
        if (!proto->hdrs_sent) {
            proto->hdrs_sent = true;
            /* The head's body is as long as announced (a handler sizes an upload by it); only
             * what has arrived of it is in the buffer yet. */
            if (c->fn != nullptr) {
                c->fn(c, MG_EV_HTTP_HDRS, &hm);
            }
            // The handler may have answered already or taken the connection over, in which case
            // this request is no longer handled here.
            if (c->pfn != mg_http_proto_handler || c->is_closing || c->is_draining) {
                return;
            }
        }
        // With a head of 100 bytes and a Content-Length of 20, total is 120. At 110 received bytes
        // the function returns and waits for the next read.
        size_t total = (size_t)n + (size_t)body;
        if (c->recv.len < total) {
            return;
        }
        /* The head may have moved if a handler grew the buffer: parse again. */
        parse_head(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm, &body);
        // Worked out before the handler runs, because `hm` points into a receive buffer that the
        // handler may change.
        bool last = ends_connection(&hm);
        if (c->fn != nullptr) {
            c->fn(c, MG_EV_HTTP_MSG, &hm);
        }
        proto = mg_proto(c);
        proto->hdrs_sent = false;
        // A handler that installed another pfn now owns the buffer, so its bytes are left alone.
        // After a WebSocket upgrade the request is still removed, so that the frames start at the
        // front.
        if (c->pfn == mg_http_proto_handler || c->is_websocket) {
            mg_iobuf_del(&c->recv, 0, total);
        }
        if (last && c->pfn == mg_http_proto_handler && !c->is_websocket) {
            /* Nothing behind this request is served; the connection closes once its answer
             * (a file being served included) is out. */
            if (proto->serve_fd != nullptr) {
                proto->close_after_serve = true;
            } else {
                c->is_draining = 1;
            }
        }
    }
}

// Picks up a request that had to wait for a file. Does nothing unless mg_http_serve_step has set
// resume and no other file is being served.
void mg_http_resume(struct mg_connection* c) {
    mg_conn_proto* proto = c->proto;
    if (proto == nullptr || !proto->resume || proto->serve_fd != nullptr) {
        return;
    }
    // Cleared before the event is raised: the handler may serve another file and set it again, and
    // clearing it afterwards would lose that.
    proto->resume = false;
    if (c->recv.len > 0 && c->pfn == mg_http_proto_handler && !c->is_closing) {
        long zero = 0;
        mg_call(c, MG_EV_READ, &zero);
    }
}

// Closes a file whose transfer was cut off. Resetting the pointer makes a second call do nothing.
void mg_http_proto_free(struct mg_connection* c) {
    if (c->proto != nullptr && c->proto->serve_fd != nullptr) {
        mg_fs_close(c->proto->serve_fd);
        c->proto->serve_fd = nullptr;
    }
}

/* ---- file-system table helpers ---- */

extern "C" struct mg_fd* mg_fs_open(struct mg_fs* fs, const char* path, int flags) {
    void* fd = fs->op(path, flags);
    if (fd == nullptr) {
        return nullptr;
    }
    // Ties the raw handle to its table, so that mg_fs_close needs nothing else. The table itself
    // is not copied and must outlive the mg_fd.
    mg_fd* f = static_cast<mg_fd*>(calloc(1, sizeof(mg_fd)));
    if (f == nullptr) {
        // The wrapper would have owned the handle; without it, the handle has to be closed here.
        fs->cl(fd);
        return nullptr;
    }
    f->fd = fd;
    f->fs = fs;
    return f;
}

extern "C" void mg_fs_close(struct mg_fd* fd) {
    if (fd != nullptr) {
        fd->fs->cl(fd->fd);
        free(fd);
    }
}

// On success the caller owns result.buf and frees it. An empty file gives a non-null buffer with
// length 0, which tells it from a failure, where buf is null.
extern "C" struct mg_str mg_file_read(struct mg_fs* fs, const char* path) {
    struct mg_str result = {nullptr, 0};
    size_t size = 0;
    int flags = fs->st(path, &size, nullptr);
    if (flags == 0 || (flags & MG_FS_DIR) != 0) {
        return result;
    }
    void* fd = fs->op(path, MG_FS_READ);
    if (fd == nullptr) {
        return result;
    }
    // One byte extra for the terminator, which is not counted in len.
    char* buf = static_cast<char*>(malloc(size + 1));
    if (buf != nullptr) {
        size_t got = 0;
        // `rd` may deliver less than asked for, so reading goes on until the size is reached or a
        // read gives nothing.
        while (got < size) {
            size_t n = fs->rd(fd, buf + got, size - got);
            if (n == 0) {
                break;
            }
            got += n;
        }
        // All or nothing: a file that turned out shorter than `st` reported is dropped, not
        // returned in part.
        if (got == size) {
            buf[size] = '\0';
            result.buf = buf;
            result.len = size;
        } else {
            free(buf);
        }
    }
    fs->cl(fd);
    return result;
}

// True only if a single `wr` call took all bytes; it is not repeated for a remainder. After a
// false result the file may hold part of the data.
extern "C" bool mg_file_write(struct mg_fs* fs, const char* path, const void* buf, size_t len) {
    void* fd = fs->op(path, MG_FS_WRITE);
    if (fd == nullptr) {
        return false;
    }
    size_t n = fs->wr(fd, buf, len);
    fs->cl(fd);
    return n == len;
}

/* ---- serving ---- */

static const struct {
    const char* ext;
    const char* type;
} MIME_TYPES[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"wasm", "application/wasm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"xml", "text/xml; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
};

static struct mg_str mime_type_of(struct mg_str path, const char* custom) {
    size_t dot = path.len;
    // Scans back to the last dot or slash. "/x/app.min.js" gives "js"; in "/a.b/readme" the slash
    // comes first, so the dot of the directory does not count and the extension is empty.
    while (dot > 0 && path.buf[dot - 1] != '.' && path.buf[dot - 1] != '/') {
        dot--;
    }
    struct mg_str ext = dot > 0 && path.buf[dot - 1] == '.' ? mg_str_n(path.buf + dot, path.len - dot)
                                                             : mg_str_n(path.buf + path.len, 0);
    struct mg_str fallback = mg_str("text/plain; charset=utf-8");
    // Entries look like "md=text/markdown,*=application/octet-stream". A named extension returns
    // at once, while "*" only replaces the final fallback, so "png" still gets its type from the
    // table. Returned slices may point into this string.
    if (custom != nullptr) {
        struct mg_str rest = mg_str(custom), entry;
        while (mg_span(rest, &entry, &rest, ',')) {
            struct mg_str key, value;
            mg_span(entry, &key, &value, '=');
            key = trim(key);
            value = trim(value);
            if (mg_strcmp(key, mg_str("*")) == 0) {
                fallback = value;
            } else if (ext.len > 0 && mg_strcasecmp(key, ext) == 0) {
                return value;
            }
        }
    }
    for (const auto& m : MIME_TYPES) {
        if (ext.len > 0 && mg_strcasecmp(ext, mg_str(m.ext)) == 0) {
            return mg_str(m.type);
        }
    }
    return fallback;
}

static void reply_not_found(struct mg_connection* c, struct mg_http_message* hm, const struct mg_http_serve_opts* opts) {
    if (opts->page404 != nullptr && opts->page404[0] != '\0') {
        size_t size = 0;
        int flags = opts->fs->st(opts->page404, &size, nullptr);
        if (flags != 0 && (flags & MG_FS_DIR) == 0) {
            struct mg_http_serve_opts o = *opts;
            // Ends the recursion: if the page cannot be opened after all, the second round finds
            // no page404 and sends the plain reply.
            o.page404 = nullptr;
            mg_http_serve_file(c, hm, opts->page404, &o);
            return;
        }
    }
    mg_http_reply(c, 404, opts->extra_headers, "Not found\n");
}

void mg_http_serve_step(struct mg_connection* c) {
    mg_conn_proto* proto = c->proto;
    // Stops once MG_IO_SIZE bytes are queued, so a large file never sits in memory whole. It has
    // to be called again as the send buffer empties.
    while (proto->serve_fd != nullptr && c->send.len < MG_IO_SIZE && !c->is_closing) {
        char buf[MG_IO_SIZE];
        // If MG_IO_SIZE were 2048, a file of 5000 bytes would go out as 2048, 2048 and 904.
        size_t want = proto->serve_left < sizeof(buf) ? proto->serve_left : sizeof(buf);
        size_t n = want == 0 ? 0 : proto->serve_fd->fs->rd(proto->serve_fd->fd, buf, want);
        if (n > 0) {
            mg_send(c, buf, n);
            proto->serve_left -= n;
        }
        // Reading nothing while bytes are still owed ends the transfer too, or the loop would
        // never finish.
        if (proto->serve_left == 0 || n == 0) {
            mg_fs_close(proto->serve_fd);
            proto->serve_fd = nullptr;
            if (proto->serve_left != 0 || proto->close_after_serve) {
                /* The file got shorter under us (the length sent cannot be kept), or it answered
                 * the connection's last request. */
                c->is_draining = 1;
                proto->close_after_serve = false;
            }
            /* A pipelined request may be waiting: the manager resumes parsing (not from here,
             * which may run inside the handler of that very request). */
            proto->resume = true;
        }
    }
}

// Sends the head, then leaves the file to mg_http_serve_step. The open file keeps using opts->fs
// after this call returns, so that table has to outlive the transfer. `hm` may be null, which
// counts as a request that is not HEAD.
extern "C" void mg_http_serve_file(
    struct mg_connection* c, struct mg_http_message* hm, const char* path, const struct mg_http_serve_opts* opts
) {
    size_t size = 0;
    int flags = opts->fs->st(path, &size, nullptr);
    mg_fd* fd = (flags == 0 || (flags & MG_FS_DIR) != 0) ? nullptr : mg_fs_open(opts->fs, path, MG_FS_READ);
    if (fd == nullptr) {
        reply_not_found(c, hm, opts);
        return;
    }
    // Fetched before any of the head is written, so that a failure can still be answered with 500.
    mg_conn_proto* proto = mg_proto(c);
    if (proto == nullptr) {
        mg_fs_close(fd);
        mg_http_reply(c, 500, opts->extra_headers, "Out of memory\n");
        return;
    }
    struct mg_str type = mime_type_of(mg_str(path), opts->mime_types);
    mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Type: %.*s\r\n%sContent-Length: %lu\r\n\r\n", (int)type.len,
              type.buf, opts->extra_headers == nullptr ? "" : opts->extra_headers, (unsigned long)size);
    bool head_only = hm != nullptr && mg_strcasecmp(hm->method, mg_str("HEAD")) == 0;
    // A HEAD request gets the same head, Content-Length included, but no body. An empty file has
    // nothing to send, so neither case touches serve_fd.
    if (head_only || size == 0) {
        mg_fs_close(fd);
        return;
    }
    // serve_fd is the only pointer to a file still open here; overwriting it would leak the
    // handle.
    if (proto->serve_fd != nullptr) {
        mg_fs_close(proto->serve_fd);
    }
    proto->serve_fd = fd;
    proto->serve_left = size;
    // Queues the first chunk right away. A small file can be finished and closed before this
    // returns.
    mg_http_serve_step(c);
}

// Maps the request's URI to a path under root_dir and serves it, or index.html when the path is a
// directory.
extern "C" void
mg_http_serve_dir(struct mg_connection* c, struct mg_http_message* hm, const struct mg_http_serve_opts* opts) {
    char uri[MG_HTTP_MAX_HEAD_SIZE];
    // Decoded before the check, so that "%2e%2e" is judged as the ".." it stands for.
    int n = mg_url_decode(hm->uri.buf, hm->uri.len, uri, sizeof(uri), 0);
    // A decoded zero byte would end the path early for the C string functions, so the path opened
    // would differ from the one checked.
    if (n < 0 || memchr(uri, '\0', (size_t)n) != nullptr || !mg_path_is_sane(mg_str_n(uri, (size_t)n))) {
        mg_http_reply(c, 400, opts->extra_headers, "Invalid URI\n");
        return;
    }
    /* root + "/" + the URI's elements, without empty and "." elements. */
    const char* root = opts->root_dir == nullptr ? "" : opts->root_dir;
    size_t root_len = strlen(root);
    // "/srv/" becomes "/srv" and "/" becomes empty, because each element below brings its own
    // slash.
    while (root_len > 0 && root[root_len - 1] == '/') {
        root_len--;
    }
    // Slashes can add one byte to the URI, as when "a" becomes "/a". With an empty root that is 2
    // bytes plus 11 for "/index.html" and a terminator, 14 in all, and cap is 0 + 1 + 12 + 1 = 14.
    size_t cap = root_len + (size_t)n + sizeof("/index.html") + 1;
    char* path = static_cast<char*>(malloc(cap));
    if (path == nullptr) {
        mg_http_reply(c, 500, opts->extra_headers, "Out of memory\n");
        return;
    }
    memcpy(path, root, root_len);
    size_t len = root_len;
    struct mg_str rest = mg_str_n(uri, (size_t)n), element;
    // With root "/srv", the URI "/a//./b.txt" gives "/srv/a/b.txt".
    while (mg_span(rest, &element, &rest, '/')) {
        if (element.len == 0 || (element.len == 1 && element.buf[0] == '.')) {
            continue;
        }
        path[len++] = '/';
        memcpy(path + len, element.buf, element.len);
        len += element.len;
    }
    // Happens only when the root is empty and the URI has no elements left; the path is then "/".
    if (len == 0) {
        path[len++] = '/';
    }
    path[len] = '\0';
    size_t size = 0;
    int flags = opts->fs->st(path, &size, nullptr);
    if (flags != 0 && (flags & MG_FS_DIR) != 0) {
        // Only the lone "/" ends in a slash here, and it must not get a second one. "/srv" becomes
        // "/srv/index.html".
        snprintf(path + len, cap - len, "%sindex.html", path[len - 1] == '/' ? "" : "/");
    }
    mg_http_serve_file(c, hm, path, opts);
    free(path);
}

/* ---- response heads (the HTTP client) ---- */

int mg_http_parse_response(const char* s, size_t len, struct mg_http_message* hm, long long* body) {
    // Returns the head's length, 0 when more bytes are needed or -1 on a malformed head. `*body`
    // becomes the announced length, -1 for a body that lasts until the connection closes, or -2
    // for a transfer coding without a length.
    static ParserSetup setup;
    (void)setup;
    memset(hm, 0, sizeof(*hm));
    *body = -1;
    size_t head_len = find_head_end(s, len);
    if (head_len == 0) {
        return 0;
    }
    http_parser parser;
    http_parser_init(&parser, HTTP_RESPONSE);
    HeadParse h{hm, s, 0, false, false, false};
    parser.data = &h;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_header_field = on_header_field;
    settings.on_header_value = on_header_value;
    settings.on_headers_complete = on_headers_complete;
    http_parser_execute(&parser, &settings, s, head_len);
    enum http_errno error = HTTP_PARSER_ERRNO(&parser);
    if (!h.complete || (error != HPE_OK && error != HPE_PAUSED)) {
        return -1;
    }
    // Unlike parse_head, this keeps a response with too many headers; those beyond the table are
    // dropped.
    size_t headers = h.headers < MG_MAX_HTTP_HEADERS ? h.headers : MG_MAX_HTTP_HEADERS;
    for (size_t i = 0; i < headers; i++) {
        hm->headers[i].value = trim(hm->headers[i].value);
        if (mg_strcasecmp(hm->headers[i].name, mg_str("Transfer-Encoding")) == 0) {
            h.has_transfer_encoding = true;
        }
    }
    /* Status line: the protocol in `method`, the code in `uri`, the reason in `proto`. */
    const char* line_end = static_cast<const char*>(memchr(s, '\n', head_len));
    const char* end = line_end;
    while (end > s && (end[-1] == '\r' || end[-1] == ' ')) {
        end--;
    }
    const char* p = s;
    // "HTTP/1.1 404 Not Found" splits into "HTTP/1.1", "404" and "Not Found". The reason may be
    // missing, which leaves proto empty, but a line without a space is refused.
    const char* sp = static_cast<const char*>(memchr(p, ' ', (size_t)(end - p)));
    if (sp == nullptr) {
        return -1;
    }
    hm->method = mg_str_n(p, (size_t)(sp - p));
    p = sp + 1;
    sp = static_cast<const char*>(memchr(p, ' ', (size_t)(end - p)));
    hm->uri = mg_str_n(p, (size_t)((sp == nullptr ? end : sp) - p));
    hm->proto = sp == nullptr ? mg_str_n(end, 0) : mg_str_n(sp + 1, (size_t)(end - sp - 1));
    hm->head = mg_str_n(s, head_len);
    unsigned status = parser.status_code;
    if ((parser.flags & F_CONTENTLENGTH) != 0) {
        *body = (long long)parser.content_length;
    } else if (status / 100 == 1 || status == 204 || status == 304) {
        *body = 0;
    } else if (h.has_transfer_encoding) {
        *body = -2;
    }
    size_t have = len - head_len;
    // Cut to what has arrived: with 80 bytes announced and 50 present, the slice has 50. Without a
    // known length it takes everything behind the head.
    hm->body = mg_str_n(s + head_len, *body >= 0 && (size_t)*body < have ? (size_t)*body : have);
    hm->message = mg_str_n(s, head_len + hm->body.len);
    return (int)head_len;
}

// Reads the code from uri, where mg_http_parse_response puts it. Uses three digits at most and
// gives 0 for an empty uri or a non-digit, so a request's "/path" yields 0.
extern "C" int mg_http_status(const struct mg_http_message* hm) {
    int code = 0;
    for (size_t i = 0; i < hm->uri.len && i < 3; i++) {
        if (hm->uri.buf[i] < '0' || hm->uri.buf[i] > '9') {
            return 0;
        }
        code = code * 10 + (hm->uri.buf[i] - '0');
    }
    return code;
}
