#pragma once

/* What the library's parts share: the per-connection protocol state and the calls between the
 * core, HTTP, WebSocket and TLS. */

#include "mongoose.h"

struct mg_conn_proto {
    /* HTTP: MG_EV_HTTP_HDRS was given for the request at the start of the receive buffer. */
    bool hdrs_sent;
    /* File serving in progress: the open file and what is left of it. */
    struct mg_fd* serve_fd;
    size_t serve_left;
    /* A file went out completely: requests behind it wait to be parsed. */
    bool resume;
    /* The file being served answers the connection's last request: close once it is out. */
    bool close_after_serve;
    /* WebSocket framing state (mg_ws.cpp). */
    struct mg_ws_state* ws;
    /* MQTT client state (mg_mqtt.cpp). */
    struct mg_mqtt_state* mqtt;
    /* HTTP client state (mg_http_client.cpp). */
    struct mg_http_client_state* http_client;
    /* When the protocol gives up (mg_millis), 0 for never: the manager's poll wakes for it. */
    uint64_t deadline;
    /* SNTP: the transmit timestamp of the request, which the answer must return. */
    uint8_t sntp_transmit[8];
};

/* A connection without a socket, linked into the manager (fd -1), and its release with the
 * CLOSE event: the socket-less connections of the fuzz targets use them too. */
struct mg_connection* mg_alloc_conn(struct mg_mgr* mgr);
void mg_close_conn(struct mg_connection* c);

/* The connection's protocol state, created on first use; NULL without memory. */
struct mg_conn_proto* mg_proto(struct mg_connection* c);

/* HTTP: the protocol handler of accepted HTTP connections, and the next piece of a file being
 * served (called when the send buffer has room). */
void mg_http_proto_handler(struct mg_connection* c, int ev, void* ev_data);
void mg_http_serve_step(struct mg_connection* c);
void mg_http_proto_free(struct mg_connection* c);
/* Parses what waited behind a served file (the manager calls it after each write). */
void mg_http_resume(struct mg_connection* c);

/* HTTP client: one response head at the start of `s`. Returns its length, 0 while incomplete,
 * -1 when malformed; `*body` is the announced length, -1 when the body runs to the close, -2 for
 * a transfer coding without a length. */
int mg_http_parse_response(const char* s, size_t len, struct mg_http_message* hm, long long* body);

/* SNTP: checks one answer to the request whose transmit timestamp was `transmit` and gives its
 * transmit time in milliseconds since 1970. False with the reason for anything a server must
 * not send or a client must not believe. */
bool mg_sntp_parse(const uint8_t* buf, size_t len, const uint8_t transmit[8], int64_t* ms, const char** reason);

/* WebSocket: feeds received bytes to the framing; frees its state at close. */
void mg_ws_on_read(struct mg_connection* c);
void mg_ws_free(struct mg_connection* c);

/* MQTT client: the protocol handler of its connections. */
void mg_mqtt_proto_handler(struct mg_connection* c, int ev, void* ev_data);
/* HTTP client: the protocol handler of its connections. */
void mg_http_client_handler(struct mg_connection* c, int ev, void* ev_data);
/* MQTT and HTTP clients: state at close. */
void mg_mqtt_free(struct mg_connection* c);
void mg_http_client_free(struct mg_connection* c);

/* TLS: raw bytes arrived in c->rtls; plaintext to send; the socket connected; state at close. */
void mg_tls_on_read(struct mg_connection* c);
bool mg_tls_send(struct mg_connection* c, const void* buf, size_t len);
void mg_tls_on_connect(struct mg_connection* c);
void mg_tls_free(struct mg_connection* c);
/* Queues wire bytes (ciphertext or plain) without the TLS layer. */
bool mg_send_raw(struct mg_connection* c, const void* buf, size_t len);
