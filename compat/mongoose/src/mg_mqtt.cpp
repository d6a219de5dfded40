/* MQTT 3.1.1 client: packet framing, the CONNECT/SUBSCRIBE/PUBLISH senders and the protocol
 * handler that acknowledges both directions of QoS 1 and 2. */

#include "mg_internal.h"

#include <cstdlib>
#include <cstring>

// Turns received bytes into MQTT packets and events, and builds outgoing packets. On a read, the
// protocol handler cuts one packet after another from the receive buffer with mg_mqtt_parse and
// passes it to handle_packet, which raises the events and sends the acknowledgements. Each
// outgoing packet starts in mg_mqtt_send_header, which also records the time that the poll branch
// compares with the keep-alive interval. This per-connection state is created on first use, hangs
// on the connection's protocol state and is released by mg_mqtt_free.
struct mg_mqtt_state {
    // The identifier given out last, shared by PUBLISH and SUBSCRIBE; 0 before the first.
    uint16_t next_id;
    uint64_t last_tx_ms;
    // Seconds without a sent packet before a ping is due; 0 turns pings off.
    uint16_t keepalive_s;
    /* QoS-2 identifiers delivered and waiting for their PUBREL: a PUBLISH sent again with one
     * of them is acknowledged but not delivered twice. */
    uint8_t qos2_pending[65536 / 8];
};

static int parse_remaining(const uint8_t* buf, size_t len, size_t* value, size_t* used);

namespace {

const char ID_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Short enough for the 23 characters that an MQTT 3.1.1 server has to accept.
const size_t RANDOM_ID_LEN = 20;

// With `create` false this only looks, so polling allocates nothing. A new state is zeroed: no
// identifier used, no keep-alive, nothing pending. The result can be NULL in both modes.
mg_mqtt_state* state_of(struct mg_connection* c, bool create) {
    mg_conn_proto* proto = create ? mg_proto(c) : c->proto;
    if (proto == nullptr) {
        return nullptr;
    }
    if (proto->mqtt == nullptr && create) {
        proto->mqtt = static_cast<mg_mqtt_state*>(calloc(1, sizeof(mg_mqtt_state)));
    }
    return proto->mqtt;
}

// One bit for each 16-bit identifier: 10 is bit 2 of byte 1, and 65535 is the last bit of byte
// 8191, so no range check is needed.
bool pending_get(const mg_mqtt_state* s, uint16_t id) {
    return (s->qos2_pending[id / 8] >> (id % 8)) & 1;
}

void pending_set(mg_mqtt_state* s, uint16_t id, bool on) {
    if (on) {
        s->qos2_pending[id / 8] = (uint8_t)(s->qos2_pending[id / 8] | (1u << (id % 8)));
    } else {
        s->qos2_pending[id / 8] = (uint8_t)(s->qos2_pending[id / 8] & ~(1u << (id % 8)));
    }
}

void send_u16(struct mg_connection* c, uint16_t v) {
    uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    mg_send(c, b, 2);
}

// The length prefix has 16 bits. Callers cut the string with clamp16 first, or the prefix would
// disagree with the bytes that follow it.
void send_str(struct mg_connection* c, struct mg_str s) {
    send_u16(c, (uint16_t)s.len);
    mg_send(c, s.buf, s.len);
}

void send_ack(struct mg_connection* c, uint8_t cmd, uint16_t id) {
    /* PUBREL carries the fixed flags 0010. */
    mg_mqtt_send_header(c, cmd, cmd == MQTT_CMD_PUBREL ? 0x02 : 0x00, 2);
    send_u16(c, id);
}

uint16_t next_id(struct mg_connection* c) {
    mg_mqtt_state* s = state_of(c, true);
    if (s == nullptr) {
        return 1;
    }
    // Zero is not a valid packet identifier, so the counter goes from 65535 to 1.
    if (++s->next_id == 0) {
        s->next_id = 1;
    }
    return s->next_id;
}

/* Strings in a packet longer than a 16-bit length cannot be sent. */
size_t clamp16(size_t len) {
    // Longer strings are cut, not refused: 70000 bytes become 65535.
    return len > 0xffff ? 0xffff : len;
}

void handle_packet(struct mg_connection* c, struct mg_mqtt_message* mm) {
    // The application sees every parsed packet here first, before any acknowledgement goes out.
    // For PUBACK, PUBCOMP, SUBACK and the others in the default case, this is the sole event.
    mg_call(c, MG_EV_MQTT_CMD, mm);
    mg_mqtt_state* s = state_of(c, true);
    switch (mm->cmd) {
    case MQTT_CMD_CONNACK: {
        int code = mm->ack;
        mg_call(c, MG_EV_MQTT_OPEN, &code);
        break;
    }
    case MQTT_CMD_PUBLISH:
        if (mm->qos == 0) {
            mg_call(c, MG_EV_MQTT_MSG, mm);
        } else if (mm->qos == 1) {
            // Nothing is remembered for QoS 1, so a PUBLISH that the server repeats is delivered
            // again.
            send_ack(c, MQTT_CMD_PUBACK, mm->id);
            mg_call(c, MG_EV_MQTT_MSG, mm);
        } else {
            // The bit must be read before it is set below. A repeat still gets its PUBREC, since
            // the server may have missed the first one. Without state, the message counts as new
            // and is delivered.
            bool again = s != nullptr && pending_get(s, mm->id);
            send_ack(c, MQTT_CMD_PUBREC, mm->id);
            if (!again) {
                if (s != nullptr) {
                    pending_set(s, mm->id, true);
                }
                mg_call(c, MG_EV_MQTT_MSG, mm);
            }
        }
        break;
    case MQTT_CMD_PUBREC:
        // Second step for a QoS 2 message that this side published.
        send_ack(c, MQTT_CMD_PUBREL, mm->id);
        break;
    case MQTT_CMD_PUBREL:
        if (s != nullptr) {
            // The exchange is over: the server may now use the identifier for a new message, which
            // a bit left set would suppress. PUBCOMP is sent even if the identifier was not
            // pending.
            pending_set(s, mm->id, false);
        }
        send_ack(c, MQTT_CMD_PUBCOMP, mm->id);
        break;
    default:
        break;
    }
}

} // namespace

void mg_mqtt_proto_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    if (ev == MG_EV_POLL) {
        mg_mqtt_state* s = state_of(c, false);
        // No ping before the connection and its TLS handshake are done. The ping itself renews
        // last_tx_ms, so with a keep-alive of 60 the next one is due 60000 ms later and not at the
        // next poll.
        if (s != nullptr && s->keepalive_s > 0 && !c->is_connecting && !c->is_tls_hs &&
            mg_millis() - s->last_tx_ms >= (uint64_t)s->keepalive_s * 1000u) {
            mg_mqtt_ping(c);
        }
        return;
    }
    if (ev != MG_EV_READ) {
        return;
    }
    // One read can bring several packets. The conditions are tested again after each, because an
    // event handler may have closed the connection or replaced its protocol handler.
    while (c->recv.len > 0 && !c->is_closing && c->pfn == mg_mqtt_proto_handler) {
        struct mg_mqtt_message mm;
        int r = mg_mqtt_parse(c->recv.buf, c->recv.len, 4, &mm);
        if (r == MQTT_INCOMPLETE) {
            // The parser only says that bytes are missing, so the length is read again here. If
            // the length field itself is still incomplete, there is nothing to judge yet and the
            // next read continues.
            size_t rem = 0, used = 0;
            if (parse_remaining(c->recv.buf, c->recv.len, &rem, &used) == MQTT_OK &&
                rem > MG_MAX_RECV_SIZE - 1 - used) {
                /* It could never be held whole. */
                mg_error(c, "MG_MAX_RECV_SIZE");
            }
            return;
        }
        if (r == MQTT_MALFORMED) {
            mg_error(c, "MQTT malformed message");
            return;
        }
        // Taken before the handlers run, as they receive `mm` and could change it. The strings in
        // `mm` point into the receive buffer and end with the deletion below, so a handler has to
        // copy what it keeps.
        size_t len = mm.dgram.len;
        handle_packet(c, &mm);
        // A handler may have emptied the buffer itself; then there is no longer a whole packet to
        // remove.
        if (c->recv.len >= len) {
            mg_iobuf_del(&c->recv, 0, len);
        }
    }
}

/* Remaining length: at most four bytes of seven bits. */
static int parse_remaining(const uint8_t* buf, size_t len, size_t* value, size_t* used) {
    // Lowest seven bits first, from buf[1] on; the top bit announces another byte. 0xC1 0x02 gives
    // 65 + (2 << 7) = 321 with `used` 2. The outputs are set only for MQTT_OK.
    size_t v = 0;
    for (size_t i = 0; i < 4; i++) {
        if (1 + i >= len) {
            return MQTT_INCOMPLETE;
        }
        uint8_t b = buf[1 + i];
        v |= (size_t)(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
            *value = v;
            *used = i + 1;
            return MQTT_OK;
        }
    }
    return MQTT_MALFORMED;
}

// Parses one packet at the start of `buf` without copying: `dgram`, `topic` and `data` point into
// it. MQTT_INCOMPLETE asks for more bytes, while MQTT_MALFORMED cannot be cured by them.
extern "C" int mg_mqtt_parse(const uint8_t* buf, size_t len, uint8_t version, struct mg_mqtt_message* m) {
    (void)version;
    memset(m, 0, sizeof(*m));
    if (len < 2) {
        return MQTT_INCOMPLETE;
    }
    size_t rem = 0, used = 0;
    int r = parse_remaining(buf, len, &rem, &used);
    if (r != MQTT_OK) {
        return r;
    }
    size_t head = 1 + used;
    // `head` cannot exceed `len` here, because the length bytes were all read from within it, so
    // the subtraction does not wrap.
    if (rem > len - head) {
        return MQTT_INCOMPLETE;
    }
    m->cmd = (uint8_t)(buf[0] >> 4);
    uint8_t flags = buf[0] & 0x0f;
    const uint8_t* p = buf + head;
    const uint8_t* end = p + rem;
    m->dgram = mg_str_n(reinterpret_cast<const char*>(buf), head + rem);
    switch (m->cmd) {
    case MQTT_CMD_CONNACK:
        if (rem != 2) {
            return MQTT_MALFORMED;
        }
        m->ack = p[1];
        break;
    case MQTT_CMD_PUBACK:
    case MQTT_CMD_PUBREC:
    case MQTT_CMD_PUBREL:
    case MQTT_CMD_PUBCOMP:
    case MQTT_CMD_UNSUBACK:
        if (rem != 2) {
            return MQTT_MALFORMED;
        }
        m->id = (uint16_t)((p[0] << 8) | p[1]);
        break;
    case MQTT_CMD_SUBACK:
        // Identifier and at least one return code. `data` holds all the codes, `ack` the first.
        if (rem < 3) {
            return MQTT_MALFORMED;
        }
        m->id = (uint16_t)((p[0] << 8) | p[1]);
        m->data = mg_str_n(reinterpret_cast<const char*>(p + 2), rem - 2);
        m->ack = p[2];
        break;
    case MQTT_CMD_PUBLISH: {
        m->qos = (uint8_t)((flags >> 1) & 3);
        if (m->qos == 3 || rem < 2) {
            return MQTT_MALFORMED;
        }
        // Example with a remaining length of 7: 00 01 'a' 00 0A 'h' 'i' at QoS 1 gives topic "a",
        // identifier 10 and data "hi". Each length is checked against what is left before `p`
        // moves.
        size_t topic_len = (size_t)((p[0] << 8) | p[1]);
        p += 2;
        if (topic_len > (size_t)(end - p)) {
            return MQTT_MALFORMED;
        }
        m->topic = mg_str_n(reinterpret_cast<const char*>(p), topic_len);
        p += topic_len;
        // A QoS 0 message carries no identifier; its payload starts right after the topic.
        if (m->qos > 0) {
            if (end - p < 2) {
                return MQTT_MALFORMED;
            }
            m->id = (uint16_t)((p[0] << 8) | p[1]);
            if (m->id == 0) {
                return MQTT_MALFORMED;
            }
            p += 2;
        }
        m->data = mg_str_n(reinterpret_cast<const char*>(p), (size_t)(end - p));
        break;
    }
    case MQTT_CMD_PINGRESP:
    case MQTT_CMD_PINGREQ:
    case MQTT_CMD_DISCONNECT:
        if (rem != 0) {
            return MQTT_MALFORMED;
        }
        break;
    default:
        /* A client never receives the other packet types. */
        return MQTT_MALFORMED;
    }
    return MQTT_OK;
}

extern "C" void mg_mqtt_send_header(struct mg_connection* c, uint8_t cmd, uint8_t flags, uint32_t len) {
    uint8_t buf[5];
    size_t n = 0;
    buf[n++] = (uint8_t)((cmd << 4) | (flags & 0x0f));
    // Runs at least once, as a length of 0 still takes one byte. 321 is written as 0xC1 0x02, the
    // reverse of parse_remaining.
    do {
        uint8_t b = len & 0x7f;
        len >>= 7;
        buf[n++] = (uint8_t)(b | (len > 0 ? 0x80 : 0));
    } while (len > 0 && n < sizeof(buf));
    mg_send(c, buf, n);
    mg_mqtt_state* s = state_of(c, true);
    if (s != nullptr) {
        s->last_tx_ms = mg_millis();
    }
}

extern "C" void mg_mqtt_login(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    // Declared outside the block below because `id` may point to it until the packet is sent.
    char random_id[RANDOM_ID_LEN];
    struct mg_str id = opts->client_id;
    if (id.len == 0) {
        uint8_t bytes[RANDOM_ID_LEN];
        mg_random(bytes, sizeof(bytes));
        for (size_t i = 0; i < RANDOM_ID_LEN; i++) {
            // The terminating zero of ID_CHARS is left out of the 62 choices: byte 200 gives index
            // 14, 'o'.
            random_id[i] = ID_CHARS[bytes[i] % (sizeof(ID_CHARS) - 1)];
        }
        id = mg_str_n(random_id, RANDOM_ID_LEN);
    }
    struct mg_str user = mg_str_n(opts->user.buf, clamp16(opts->user.len));
    struct mg_str pass = mg_str_n(opts->pass.buf, clamp16(opts->pass.len));
    id.len = clamp16(id.len);
    uint8_t flags = 0;
    if (user.len > 0) {
        flags |= 0x80;
    }
    if (pass.len > 0) {
        flags |= 0x40;
    }
    if (opts->clean) {
        flags |= 0x02;
    }
    // 10 bytes of protocol name, level, flags and keep-alive, then the identifier with its 2-byte
    // prefix. A generated identifier without user and password makes 32. The sum must match the
    // sends below exactly, or the server loses the packet boundary.
    uint32_t len = 10 + 2 + (uint32_t)id.len;
    if (user.len > 0) {
        len += 2 + (uint32_t)user.len;
    }
    if (pass.len > 0) {
        len += 2 + (uint32_t)pass.len;
    }
    mg_mqtt_state* s = state_of(c, true);
    if (s != nullptr) {
        // The poll branch pings at the same interval that the server is told below.
        s->keepalive_s = opts->keepalive;
    }
    mg_mqtt_send_header(c, MQTT_CMD_CONNECT, 0, len);
    uint8_t variable[8] = {0, 4, 'M', 'Q', 'T', 'T', (uint8_t)(opts->version == 0 ? 4 : opts->version), flags};
    mg_send(c, variable, sizeof(variable));
    send_u16(c, opts->keepalive);
    send_str(c, id);
    if (user.len > 0) {
        send_str(c, user);
    }
    if (pass.len > 0) {
        send_str(c, pass);
    }
}

// Returns the packet identifier, by which the caller can match the acknowledgement events, or 0
// for QoS 0. A QoS above 2 is lowered to 2.
extern "C" uint16_t mg_mqtt_pub(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    uint8_t qos = opts->qos > 2 ? 2 : opts->qos;
    struct mg_str topic = mg_str_n(opts->topic.buf, clamp16(opts->topic.len));
    uint16_t id = qos > 0 ? next_id(c) : 0;
    // Topic "a/b" with a 5-byte message at QoS 1: 2 + 3 + 2 + 5 = 12.
    uint32_t len = 2 + (uint32_t)topic.len + (qos > 0 ? 2 : 0) + (uint32_t)opts->message.len;
    mg_mqtt_send_header(c, MQTT_CMD_PUBLISH, (uint8_t)((qos << 1) | (opts->retain ? 1 : 0)), len);
    send_str(c, topic);
    if (qos > 0) {
        send_u16(c, id);
    }
    mg_send(c, opts->message.buf, opts->message.len);
    return id;
}

extern "C" void mg_mqtt_sub(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    struct mg_str topic = mg_str_n(opts->topic.buf, clamp16(opts->topic.len));
    uint16_t id = next_id(c);
    // The protocol fixes the flags of SUBSCRIBE at 0010. The length covers identifier, topic
    // prefix, topic and the requested QoS: 8 for "a/#".
    mg_mqtt_send_header(c, MQTT_CMD_SUBSCRIBE, 0x02, 2 + 2 + (uint32_t)topic.len + 1);
    send_u16(c, id);
    send_str(c, topic);
    uint8_t qos = opts->qos > 2 ? 2 : opts->qos;
    mg_send(c, &qos, 1);
}

extern "C" void mg_mqtt_ping(struct mg_connection* c) {
    mg_mqtt_send_header(c, MQTT_CMD_PINGREQ, 0, 0);
}

// Sends the packet only; closing the connection is left to the caller.
extern "C" void mg_mqtt_disconnect(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    (void)opts;
    mg_mqtt_send_header(c, MQTT_CMD_DISCONNECT, 0, 0);
}

extern "C" struct mg_connection* mg_mqtt_connect(
    struct mg_mgr* mgr, const char* url, const struct mg_mqtt_opts* opts, mg_event_handler_t fn, void* fn_data
) {
    struct mg_connection* c = mg_connect(mgr, url, fn, fn_data);
    if (c == nullptr) {
        return nullptr;
    }
    c->pfn = mg_mqtt_proto_handler;
    // Created before the login so that the keep-alive has a place to be stored. On failure the
    // connection is still returned, with the error already raised on it.
    if (state_of(c, true) == nullptr) {
        mg_error(c, "OOM");
        return c;
    }
    // NULL options mean a random client identifier, protocol level 4, no user or password, and no
    // pings.
    struct mg_mqtt_opts empty = {};
    mg_mqtt_login(c, opts != nullptr ? opts : &empty);
    return c;
}

// Clearing the pointer makes a second call harmless.
void mg_mqtt_free(struct mg_connection* c) {
    if (c->proto != nullptr && c->proto->mqtt != nullptr) {
        free(c->proto->mqtt);
        c->proto->mqtt = nullptr;
    }
}
