/*
 * Runs the broker connection and the loopback HTTP connections on one event loop, so their
 * callbacks share the MqttClient state without a lock. A QoS-2 message becomes a request context
 * that starts an HTTP connection at once or waits in a bounded queue. The response body is then
 * published, or held as a copy until a PUBCOMP makes room. When an HTTP connection closes, the
 * next queued request starts; when the broker connection closes, the waiting answers are dropped
 * and a timer is armed to connect again. Certificates, host and URL have to be loaded before the
 * first poll, because the connect callbacks read them.
 */
#include "mqtt_client.h"
#include "mqtt_payload.h"
#include "mqtt_topic.h"

#include <json_config.h>
#include <mongoose_glue.h>
#include <network.h>
#include <storage.h>

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

#define TAG      "MqttClient"
#define CERT_DIR "/assets"
#define CONFIG   "/data/config.json"

#define MQTT_DEFAULT_HOST        "broker.test"
#define MQTT_RECONNECT_MS        2000
#define MQTT_POLL_MS             1000
#define MQTT_MAX_IN_FLIGHT       4
#define MQTT_MAX_QUEUED          16
/* A broker gone without a FIN is noticed by TCP keep-alive (idle, interval, probes). */
#define MQTT_TCP_KEEPIDLE_S      60
#define MQTT_TCP_KEEPINTVL_S     10
#define MQTT_TCP_KEEPCNT         3
#define MQTT_BUSY_REPLY          "{\"error\":\"Service Unavailable\"}\n"
/* Answers published and not yet complete (no PUBCOMP) at most. A broker takes only so many QoS-2
 * messages of a client at once (mosquitto: 20) and drops the others without a word to a 3.1.1
 * client; a burst of busy replies alone would go beyond that. The rest wait their turn, in
 * order, and at most MQTT_MAX_WAITING of them (memory is bounded). */
#define MQTT_MAX_PUBLISHING      10
#define MQTT_MAX_WAITING         64

namespace {

typedef struct MqttClient MqttClient;

/* An answer waiting for its turn to be published. */
typedef struct {
    RuvoString* topic;
    // Owned copy with no NUL at its end, so it is only usable together with len; null when the
    // answer is empty.
    char* body;
    size_t len;
} MqttAnswer;

// One request from its parsed topic to the end of its HTTP connection. It owns both strings and
// request_data, while mqtt is only borrowed. free_context releases it, either on MG_EV_CLOSE or
// when start_http gets no connection.
typedef struct {
    MqttClient* mqtt;
    RuvoString* response_topic;
    RuvoString* http_request;
    char* request_data;
    size_t request_len;
} MqttHttpContext;

// Allocated with calloc, which runs no constructors: that is why the two deques are pointers and
// are created with new in mqtt_client_start.
struct MqttClient {
    struct mg_mgr mgr;
    struct mg_timer* reconnect_delay_timer;
    struct mg_connection* conn;
    bool conn_established;
    char* ca_bundle;
    char* device_cert;
    char* device_key;
    // Length of device certificate plus intermediate, without the final NUL.
    size_t device_cert_len;
    RuvoString* host;
    RuvoString* url;
    // Loopback HTTP connections started and not yet closed, at most MQTT_MAX_IN_FLIGHT. Requests
    // beyond that go to queued.
    size_t in_flight;
    std::deque<MqttHttpContext*>* queued;
    size_t publishing; /* answers published on `conn` without their PUBCOMP yet */
    std::deque<MqttAnswer>* waiting;
};

void mqtt_event_handler(struct mg_connection* c, int ev, void* ev_data);

/* A whole file into a buffer one byte larger, ending in NUL. */
bool read_whole(Storage* storage, const char* path, char** out, size_t* len, const char* open_error,
                const char* read_error) {
    File* file = storage_file_alloc(storage);
    bool ok = false;
    if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        // open_error is a format string with one %s for the storage error, whereas read_error is
        // plain text.
        RUVO_LOG_E(TAG, open_error, storage_file_get_error_desc(file));
    } else {
        size_t size = (size_t)storage_file_size(file);
        char* buf = static_cast<char*>(malloc(size + 1));
        // A short read counts as a failure, and out and len are then left untouched. An empty file
        // succeeds with an empty string and length 0.
        if (buf != nullptr && storage_file_read(file, buf, size) == size) {
            buf[size] = '\0';
            *out = buf;
            *len = size;
            ok = true;
        } else {
            free(buf);
            RUVO_LOG_E(TAG, "%s", read_error);
        }
    }
    storage_file_free(file);
    return ok;
}

// Fills ca_bundle, device_cert and device_key. Each step runs only if the ones before it
// succeeded, so the first failure is the one logged. Buffers loaded before a failure stay in mqtt.
bool mqtt_client_load_certs(MqttClient* mqtt) {
    Storage* storage = static_cast<Storage*>(ruvo_record_open(RECORD_STORAGE));
    size_t ca_len = 0, cert_len = 0, key_len = 0, inter_len = 0;
    char* inter = nullptr;
    bool ok = read_whole(storage, CERT_DIR "/ca_bundle.crt", &mqtt->ca_bundle, &ca_len, "CA bundle file error: %s",
                         "CA bundle file read error");
    if (ok) {
        FileInfo info;
        if (storage_common_stat(CERT_DIR "/signing-ca.crt", &info) != FSE_OK) {
            RUVO_LOG_E(TAG, "Intermediate cert file error");
            ok = false;
        }
    }
    ok = ok && read_whole(storage, CERT_DIR "/device.crt", &mqtt->device_cert, &cert_len, "Device cert file error: %s",
                          "Device cert file read error");
    ok = ok && read_whole(storage, CERT_DIR "/signing-ca.crt", &inter, &inter_len, "Intermediate cert file error: %s",
                          "Intermediate cert file read error");
    if (ok) {
        /* The device certificate, then its intermediate, in one buffer. */
        char* chain = static_cast<char*>(realloc(mqtt->device_cert, cert_len + inter_len + 1));
        ruvo_check(chain != nullptr);
        memcpy(chain + cert_len, inter, inter_len + 1);
        mqtt->device_cert = chain;
        mqtt->device_cert_len = cert_len + inter_len;
    }
    free(inter);
    ok = ok && read_whole(storage, CERT_DIR "/device.key", &mqtt->device_key, &key_len, "Device key file error: %s",
                          "Device key file read error");
    ruvo_record_close(RECORD_STORAGE);
    return ok;
}

void arm_reconnect(MqttClient* mqtt);

// Makes one connection attempt. Later progress arrives in mqtt_event_handler, whose MG_EV_CLOSE
// arms the next attempt; only a connect that yields no connection is retried from here.
void mqtt_reconnect_callback(void* arg) {
    MqttClient* mqtt = static_cast<MqttClient*>(arg);
    // Cleared before anything else, because arm_reconnect does nothing while this pointer is set
    // and a failed connect below would then never be retried.
    mqtt->reconnect_delay_timer = nullptr;
    RUVO_LOG_D(TAG, "Connecting to %s ...", ruvo_string_get_cstr(mqtt->url));
    struct mg_mqtt_opts opts = {};
    opts.user = mg_str("device_test");
    opts.version = 4;
    // With a clean session the broker remembers no subscription, so the handler subscribes again
    // after every successful open.
    opts.clean = true;
    opts.keepalive = 0;
    mqtt->conn = mg_mqtt_connect(&mqtt->mgr, ruvo_string_get_cstr(mqtt->url), &opts, mqtt_event_handler, mqtt);
    if (mqtt->conn == nullptr) {
        RUVO_LOG_E(TAG, "MQTT Connection close");
        arm_reconnect(mqtt);
        return;
    }
    /* Keep-alive 0 on the wire: TCP's own keep-alive notices a broker that vanished. */
    int on = 1, idle = MQTT_TCP_KEEPIDLE_S, interval = MQTT_TCP_KEEPINTVL_S, count = MQTT_TCP_KEEPCNT;
    lwip_setsockopt(mqtt->conn->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    lwip_setsockopt(mqtt->conn->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    lwip_setsockopt(mqtt->conn->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    lwip_setsockopt(mqtt->conn->fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

// Keeps at most one reconnect pending: a second call before the timer has fired changes nothing.
void arm_reconnect(MqttClient* mqtt) {
    if (mqtt->reconnect_delay_timer == nullptr) {
        mqtt->reconnect_delay_timer =
            mg_timer_add(&mqtt->mgr, MQTT_RECONNECT_MS, MG_TIMER_ONCE, mqtt_reconnect_callback, mqtt);
    }
}

// Needs a live mqtt->conn. Topic and body are copied into the connection's send buffer, so the
// caller may free both right after. Each call adds one to publishing, which a PUBCOMP takes back.
void publish_now(MqttClient* mqtt, const RuvoString* topic, struct mg_str body) {
    struct mg_mqtt_opts pub = {};
    pub.topic = mg_str(ruvo_string_get_cstr(topic));
    pub.message = body;
    pub.qos = 2;
    pub.retain = false;
    mg_mqtt_pub(mqtt->conn, &pub);
    mqtt->publishing++;
}

void answer_free(MqttAnswer* answer) {
    ruvo_string_free(answer->topic);
    free(answer->body);
}

/* Publishes at once while the broker has room for it, else it waits (a copy) for its turn. */
void publish(MqttClient* mqtt, const RuvoString* topic, struct mg_str body) {
    // The test for an empty queue keeps the order: a new answer may not overtake those already
    // waiting.
    if (mqtt->publishing < MQTT_MAX_PUBLISHING && mqtt->waiting->empty()) {
        publish_now(mqtt, topic, body);
        return;
    }
    // With 10 answers published and 64 waiting, the 75th is logged and dropped.
    if (mqtt->waiting->size() >= MQTT_MAX_WAITING) {
        RUVO_LOG_W(TAG, "No response published on %s: %s", ruvo_string_get_cstr(topic), "too many answers waiting");
        return;
    }
    MqttAnswer answer = {ruvo_string_alloc_set(topic), nullptr, body.len};
    if (body.len > 0) {
        answer.body = static_cast<char*>(malloc(body.len));
        ruvo_check(answer.body != nullptr);
        memcpy(answer.body, body.buf, body.len);
    }
    mqtt->waiting->push_back(answer);
}

/* A PUBCOMP made room: the answers waiting go out in turn. */
void publish_completed(MqttClient* mqtt) {
    // A PUBCOMP that matches no counted answer must not wrap the unsigned counter, which would
    // block publishing until the connection closes.
    if (mqtt->publishing > 0) {
        mqtt->publishing--;
    }
    while (mqtt->publishing < MQTT_MAX_PUBLISHING && !mqtt->waiting->empty()) {
        MqttAnswer answer = mqtt->waiting->front();
        mqtt->waiting->pop_front();
        publish_now(mqtt, answer.topic, mg_str_n(answer.body, answer.len));
        answer_free(&answer);
    }
}

/* The broker connection is gone: nothing of it is in flight, and what waited is not sent. */
void drop_waiting_answers(MqttClient* mqtt) {
    // The PUBCOMPs still owed belonged to the closed connection and will not come; without the
    // reset the next connection would start with less room or none.
    mqtt->publishing = 0;
    while (!mqtt->waiting->empty()) {
        MqttAnswer answer = mqtt->waiting->front();
        mqtt->waiting->pop_front();
        RUVO_LOG_W(TAG, "MQTT died before response is sent");
        answer_free(&answer);
    }
}

void free_context(MqttHttpContext* ctx) {
    ruvo_string_free(ctx->response_topic);
    ruvo_string_free(ctx->http_request);
    free(ctx->request_data);
    free(ctx);
}

void start_http(MqttHttpContext* ctx);

// Drives one loopback request: sends it on connect, publishes the response body whatever the HTTP
// status, and cleans up on close. The context stays valid through all events because only
// MG_EV_CLOSE frees it.
void mqtt_http_handler(struct mg_connection* c, int ev, void* ev_data) {
    MqttHttpContext* ctx = static_cast<MqttHttpContext*>(c->fn_data);
    MqttClient* mqtt = ctx->mqtt;
    if (ev == MG_EV_CONNECT) {
        mg_printf(c, "%s HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: %ld\r\n\r\n",
                  ruvo_string_get_cstr(ctx->http_request), (long)ctx->request_len);
        mg_send(c, ctx->request_data, ctx->request_len);
    } else if (ev == MG_EV_HTTP_MSG) {
        struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
        RUVO_LOG_T(TAG, "HTTP resp: %.*s", (int)hm->message.len, hm->message.buf);
        // The broker may have gone while the web server was working. If a new session is already
        // subscribed by now, the answer goes out on that one.
        if (mqtt->conn_established && mqtt->conn != nullptr) {
            publish(mqtt, ctx->response_topic, hm->body);
        } else {
            RUVO_LOG_W(TAG, "MQTT died before response is sent");
        }
        // Closes the connection once its output is sent, which leads to MG_EV_CLOSE and the
        // cleanup there.
        c->is_draining = 1;
    } else if (ev == MG_EV_ERROR) {
        // Only logs; the context is still needed, since MG_EV_CLOSE follows an error and frees it.
        RUVO_LOG_W(TAG, "No response published on %s: %s", ruvo_string_get_cstr(ctx->response_topic),
                   static_cast<const char*>(ev_data));
    } else if (ev == MG_EV_CLOSE) {
        RUVO_LOG_T(TAG, "HTTP close");
        free_context(ctx);
        // The slot is given back before the next request starts, as start_http counts that one
        // itself.
        mqtt->in_flight--;
        if (!mqtt->queued->empty()) {
            MqttHttpContext* next = mqtt->queued->front();
            mqtt->queued->pop_front();
            start_http(next);
        }
    }
}

// Takes ownership of ctx and counts it in flight. If no connection can be made, both are undone
// here, because no close event will do it.
void start_http(MqttHttpContext* ctx) {
    MqttClient* mqtt = ctx->mqtt;
    mqtt->in_flight++;
    if (mg_http_connect(&mqtt->mgr, "http://127.0.0.1", mqtt_http_handler, ctx) == nullptr) {
        RUVO_LOG_W(TAG, "No response published on %s: no loopback connection",
                   ruvo_string_get_cstr(ctx->response_topic));
        mqtt->in_flight--;
        free_context(ctx);
    }
}

// Turns one message into a request context. Both strings are freed here on the early returns;
// otherwise they pass to the context and are freed with it.
void mqtt_on_message(MqttClient* mqtt, struct mg_mqtt_message* mm) {
    RuvoString* request = ruvo_string_alloc();
    RuvoString* response = ruvo_string_alloc();
    if (!mqtt_parse_topic(mm->topic, request, response)) {
        RUVO_LOG_W(TAG, "Unknown topic %.*s", (int)(mm->topic.len > 256 ? 256 : mm->topic.len), mm->topic.buf);
        ruvo_string_free(request);
        ruvo_string_free(response);
        return;
    }
    // 4 requests running and 16 queued are the limit: the 21st is answered with MQTT_BUSY_REPLY
    // and never reaches the web server.
    if (mqtt->in_flight >= MQTT_MAX_IN_FLIGHT && mqtt->queued->size() >= MQTT_MAX_QUEUED) {
        RUVO_LOG_W(TAG, "Too many requests in flight, %s answered 503", ruvo_string_get_cstr(request));
        publish(mqtt, response, mg_str(MQTT_BUSY_REPLY));
        ruvo_string_free(request);
        ruvo_string_free(response);
        return;
    }
    MqttHttpContext* ctx = static_cast<MqttHttpContext*>(calloc(1, sizeof(MqttHttpContext)));
    ruvo_check(ctx != nullptr);
    ctx->mqtt = mqtt;
    ctx->response_topic = response;
    ctx->http_request = request;
    // The payload is copied because the message buffer belongs to the library and is reused after
    // the event. With no payload, calloc has left a null pointer and length 0.
    if (mm->data.len > 0) {
        ctx->request_data = static_cast<char*>(malloc(mm->data.len));
        ruvo_check(ctx->request_data != nullptr);
        memcpy(ctx->request_data, mm->data.buf, mm->data.len);
        ctx->request_len = mm->data.len;
    }
    if (mqtt->in_flight < MQTT_MAX_IN_FLIGHT) {
        start_http(ctx);
    } else {
        mqtt->queued->push_back(ctx);
    }
}

void log_message(struct mg_mqtt_message* mm) {
    char shown[MQTT_LOG_PAYLOAD_SIZE];
    RUVO_LOG_D(TAG, "MQTT MSG QOS%u %.*s : %s", mm->qos, (int)(mm->topic.len > 256 ? 256 : mm->topic.len),
               mm->topic.buf, mqtt_payload_for_log(mm->data, shown));
}

// Handles the events of the broker connection in their usual order: TCP connect, TLS handshake,
// MQTT open, SUBACK, then messages and PUBCOMPs until the close.
void mqtt_event_handler(struct mg_connection* c, int ev, void* ev_data) {
    MqttClient* mqtt = static_cast<MqttClient*>(c->fn_data);
    switch (ev) {
    case MG_EV_CONNECT: {
        struct mg_tls_opts opts = {};
        opts.ca = mg_str(mqtt->ca_bundle);
        opts.cert = mg_str_n(mqtt->device_cert, mqtt->device_cert_len);
        opts.key = mg_str(mqtt->device_key);
        // The host name from the configuration, against which the broker's certificate is checked.
        opts.name = mg_str(ruvo_string_get_cstr(mqtt->host));
        mg_tls_init(c, &opts);
        break;
    }
    case MG_EV_TLS_HS:
        RUVO_LOG_I(TAG, "TLS handshake done!");
        break;
    case MG_EV_MQTT_OPEN: {
        int code = *static_cast<int*>(ev_data);
        if (code != 0) {
            RUVO_LOG_E(TAG, "MQTT Connect error, code 0x%02X", code);
        } else {
            RUVO_LOG_D(TAG, "MQTT Connected");
            struct mg_mqtt_opts sub = {};
            // The wildcard also covers the response topics, so the broker sends the bridge its own
            // answers back; mqtt_parse_topic turns them away.
            sub.topic = mg_str("api/#");
            sub.qos = 2;
            mg_mqtt_sub(c, &sub);
        }
        break;
    }
    case MG_EV_MQTT_CMD: {
        struct mg_mqtt_message* mm = static_cast<struct mg_mqtt_message*>(ev_data);
        if (mm->cmd == MQTT_CMD_SUBACK) {
            // HTTP answers are published only from the SUBACK on, not already from the MQTT open.
            mqtt->conn_established = true;
        } else if (mm->cmd == MQTT_CMD_PUBCOMP) {
            publish_completed(mqtt);
        }
        RUVO_LOG_D(TAG, "MQTT CMD: %u", mm->cmd);
        break;
    }
    case MG_EV_MQTT_MSG: {
        struct mg_mqtt_message* mm = static_cast<struct mg_mqtt_message*>(ev_data);
        log_message(mm);
        // Messages of QoS 0 and 1 are logged and otherwise ignored.
        if (mm->qos == 2) {
            mqtt_on_message(mqtt, mm);
        }
        break;
    }
    case MG_EV_ERROR:
        RUVO_LOG_E(TAG, "MQTT error: %s", static_cast<const char*>(ev_data));
        break;
    case MG_EV_CLOSE:
        RUVO_LOG_E(TAG, "MQTT Connection close");
        mqtt->conn_established = false;
        // Cleared before the reconnect is armed, so an HTTP answer arriving in between finds no
        // connection and is dropped. Requests running or queued are kept.
        mqtt->conn = nullptr;
        drop_waiting_answers(mqtt);
        arm_reconnect(mqtt);
        break;
    default:
        break;
    }
}

} // namespace

// Sets everything up in order and then polls for good. Without certificates the thread suspends
// itself instead of connecting.
extern "C" int32_t mqtt_client_start(void* context) {
    (void)context;
    MqttClient* mqtt = static_cast<MqttClient*>(calloc(1, sizeof(MqttClient)));
    ruvo_check(mqtt != nullptr);
    mqtt->queued = new std::deque<MqttHttpContext*>();
    mqtt->waiting = new std::deque<MqttAnswer>();
    if (!mqtt_client_load_certs(mqtt)) {
        RUVO_LOG_E(TAG, "Certificates load error");
        ruvo_thread_suspend(ruvo_thread_get_current_id());
        return 0;
    }
    mqtt->host = ruvo_string_alloc();
    JsonConfig* config = json_config_alloc();
    json_config_open(config, CONFIG);
    // A host that cannot be read and one that is present but empty both end up as the default.
    if (json_config_read_str(config, "host", mqtt->host, MQTT_DEFAULT_HOST) != JsonConfigStatusOk ||
        ruvo_string_empty(mqtt->host)) {
        ruvo_string_set_str(mqtt->host, MQTT_DEFAULT_HOST);
    }
    json_config_free(config);
    mqtt->url = ruvo_string_alloc_printf("mqtts://%s:8883", ruvo_string_get_cstr(mqtt->host));

    ruvo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    mg_mgr_init(&mqtt->mgr);
    // MG_TIMER_RUN_NOW makes the first attempt on the first poll; later attempts wait the full
    // MQTT_RECONNECT_MS.
    mqtt->reconnect_delay_timer =
        mg_timer_add(&mqtt->mgr, MQTT_RECONNECT_MS, MG_TIMER_ONCE | MG_TIMER_RUN_NOW, mqtt_reconnect_callback, mqtt);
    for (;;) {
        mg_mgr_poll(&mqtt->mgr, MQTT_POLL_MS);
    }
}
