/* Bytes from a broker into an MQTT client connection, in pieces: parsing, acknowledgements and
 * the QoS-2 bookkeeping. */

#include "fuzz_conn.h"

namespace {

void on_event(struct mg_connection* c, int ev, void* ev_data) {
    if (ev == MG_EV_MQTT_OPEN) {
        struct mg_mqtt_opts sub = {};
        sub.topic = mg_str("api/#");
        sub.qos = 2;
        mg_mqtt_sub(c, &sub);
    } else if (ev == MG_EV_MQTT_MSG) {
        struct mg_mqtt_message* mm = static_cast<struct mg_mqtt_message*>(ev_data);
        struct mg_mqtt_opts pub = {};
        // These slices point into the receive buffer and hold only during the event, so the echo
        // is published from here, at the QoS it came with.
        pub.topic = mm->topic;
        pub.message = mm->data;
        pub.qos = mm->qos;
        mg_mqtt_pub(c, &pub);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* c = fuzz_conn_open(&mgr);
    // Replaces the HTTP handlers fuzz_conn_open installed; this has to happen before the first
    // feed.
    c->pfn = mg_mqtt_proto_handler;
    c->fn = on_event;
    struct mg_mqtt_opts opts = {};
    opts.user = mg_str("device_test");
    opts.clean = true;
    // Login precedes the input, as a client speaks first; the first feed discards the queued
    // packet.
    mg_mqtt_login(c, &opts);
    fuzz_conn_feed_split(c, data, size);
    mg_mgr_free(&mgr);
    return 0;
}
