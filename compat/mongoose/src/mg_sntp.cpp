/* SNTP client (RFC 4330): one request, one checked answer. */

#include "mg_internal.h"

#include <cstring>

namespace {

constexpr size_t kPacketSize = 48;
constexpr uint64_t kSecondsTo1970 = 2208988800ULL;

uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void sntp_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    if (c->proto == nullptr) {
        return;
    }
    if (ev == MG_EV_READ) {
        int64_t ms = 0;
        const char* reason = nullptr;
        const bool ok = mg_sntp_parse(c->recv.buf, c->recv.len, c->proto->sntp_transmit, &ms, &reason);
        c->recv.len = 0;
        if (!ok) {
            mg_error(c, "SNTP: %s", reason);
            return;
        }
        c->proto->deadline = 0;
        /* One answer is all this connection is for. */
        c->is_draining = 1;
        mg_call(c, MG_EV_SNTP_TIME, &ms);
    } else if (ev == MG_EV_POLL && c->proto->deadline != 0 && *static_cast<uint64_t*>(ev_data) >= c->proto->deadline) {
        c->proto->deadline = 0;
        mg_error(c, "SNTP timeout");
    }
}

} // namespace

bool mg_sntp_parse(const uint8_t* buf, size_t len, const uint8_t transmit[8], int64_t* ms, const char** reason) {
    const char* why = nullptr;
    if (len < kPacketSize) {
        why = "short answer";
    } else if ((buf[0] & 7) != 4 && (buf[0] & 7) != 5) {
        why = "not a server's answer";
    } else if (((buf[0] >> 3) & 7) != 3 && ((buf[0] >> 3) & 7) != 4) {
        why = "unknown version";
    } else if ((buf[0] >> 6) == 3) {
        why = "server not synchronised";
    } else if (buf[1] == 0) {
        why = "kiss-o'-death";
    } else if (buf[1] > 15) {
        why = "bad stratum";
    } else if (memcmp(buf + 24, transmit, 8) != 0) {
        why = "not an answer to our request";
    } else {
        uint64_t seconds = be32(buf + 40);
        const uint32_t fraction = be32(buf + 44);
        if (seconds == 0 && fraction == 0) {
            why = "no time";
        } else {
            /* Era 1 begins in 2036: a time with the top bit clear lies after it. */
            if ((seconds & 0x80000000U) == 0) {
                seconds += 0x100000000ULL;
            }
            const uint64_t millis = (seconds - kSecondsTo1970) * 1000ULL + (((uint64_t)fraction * 1000ULL + 0x80000000ULL) >> 32);
            *ms = (int64_t)millis;
        }
    }
    if (reason != nullptr) {
        *reason = why;
    }
    return why == nullptr;
}

extern "C" struct mg_connection*
mg_sntp_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    /* The time limit counts from here: resolving the name is part of it. */
    const uint64_t started = mg_millis();
    struct mg_connection* c = mg_connect(mgr, url == nullptr ? MG_SNTP_DEFAULT_URL : url, fn, fn_data);
    if (c == nullptr) {
        return nullptr;
    }
    struct mg_conn_proto* proto = mg_proto(c);
    if (proto == nullptr) {
        mg_error(c, "OOM");
        return c;
    }
    c->pfn = sntp_handler;
    proto->deadline = started + MG_SNTP_TIMEOUT_MS;
    if (proto->deadline == 0) {
        proto->deadline = 1;
    }
    uint8_t request[kPacketSize] = {0};
    request[0] = (0 << 6) | (4 << 3) | 3; /* no leap warning, version 4, client */
    /* A transmit time nobody can guess: the answer must carry it back as its originate time. */
    mg_random(proto->sntp_transmit, sizeof(proto->sntp_transmit));
    memcpy(request + 40, proto->sntp_transmit, 8);
    if (!mg_send(c, request, sizeof(request))) {
        mg_error(c, "OOM");
    }
    return c;
}
