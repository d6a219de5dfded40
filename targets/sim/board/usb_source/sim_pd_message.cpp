/*
 * Converts USB Power Delivery messages and their 32-bit data objects between packed wire form and
 * plain structs. The message functions use the header pair for the first two bytes and then move
 * the objects, least significant byte first; the PDO and RDO functions each work on one such
 * object. No state is kept between calls.
 */
#include "sim_pd_message.h"

#include <string.h>

// Each field is masked before its shift so that it cannot spill into a neighbour. Type 1, revision
// 2, message ID 3 and one object, other fields zero, give 0x1681.
uint16_t sim_pd_header_encode(const SimPdHeader* h) {
    return (uint16_t
    )((h->type & 0x1Fu) | ((h->data_role & 1u) << 5) | ((h->revision & 3u) << 6) |
      ((h->power_role & 1u) << 8) | ((h->message_id & 7u) << 9) | ((h->object_count & 7u) << 12) |
      ((h->extended ? 1u : 0u) << 15));
}

SimPdHeader sim_pd_header_decode(uint16_t w) {
    SimPdHeader h{};
    h.type = (uint8_t)(w & 0x1Fu);
    h.data_role = (uint8_t)((w >> 5) & 1u);
    h.revision = (uint8_t)((w >> 6) & 3u);
    h.power_role = (uint8_t)((w >> 8) & 1u);
    h.message_id = (uint8_t)((w >> 9) & 7u);
    h.object_count = (uint8_t)((w >> 12) & 7u);
    h.extended = (w >> 15) & 1u;
    return h;
}

// Returns the bytes written, 10 for two objects, or 0 when the buffer is too small. object_count
// must not exceed 7, as the header has three bits for it.
size_t sim_pd_message_encode(const SimPdMessage* m, uint8_t* out, size_t out_size) {
    const size_t size = 2u + 4u * m->header.object_count;
    if (out_size < size)
        return 0;
    const uint16_t header = sim_pd_header_encode(&m->header);
    out[0] = (uint8_t)header;
    out[1] = (uint8_t)(header >> 8);
    for (unsigned i = 0; i < m->header.object_count; i++) {
        for (unsigned b = 0; b < 4; b++)
            out[2 + 4 * i + b] = (uint8_t)(m->objects[i] >> (8 * b));
    }
    return size;
}

bool sim_pd_message_decode(const uint8_t* bytes, size_t size, SimPdMessage* m) {
    memset(m, 0, sizeof(*m));
    if (size < 2)
        return false;
    m->header = sim_pd_header_decode((uint16_t)(bytes[0] | (bytes[1] << 8)));
    // An extended payload is not a list of data objects, so just the header is filled in and the
    // objects stay zero.
    if (m->header.extended)
        return true;
    // Bytes beyond the announced objects are ignored.
    if (size < 2u + 4u * m->header.object_count)
        return false;
    for (unsigned i = 0; i < m->header.object_count; i++) {
        const uint8_t* p = bytes + 2 + 4 * i;
        m->objects[i] = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                        ((uint32_t)p[3] << 24);
    }
    return true;
}

// Units are 50 mV and 10 mA, rounded down: 9000 mV and 3000 mA become 180 and 300. The mask
// confines flags to bits 20 to 29, clear of the type and voltage.
uint32_t sim_pd_pdo_fixed(uint32_t voltage_mv, uint32_t current_ma, uint32_t flags) {
    return ((uint32_t)SimPdPdoFixed << 30) | (flags & 0x3FF00000u) |
           (((voltage_mv / 50u) & 0x3FFu) << 10) | ((current_ma / 10u) & 0x3FFu);
}

// Units are 100 mV and 50 mA: 3300 to 11000 mV at 3000 mA becomes 33, 110 and 60.
uint32_t sim_pd_pdo_pps(uint32_t min_mv, uint32_t max_mv, uint32_t current_ma) {
    return ((uint32_t)SimPdPdoAugmented << 30) | (((max_mv / 100u) & 0xFFu) << 17) |
           (((min_mv / 100u) & 0xFFu) << 8) | ((current_ma / 50u) & 0x7Fu);
}

SimPdPdo sim_pd_pdo_decode(uint32_t pdo) {
    SimPdPdo p{};
    switch (pdo >> 30) {
    case SimPdPdoFixed:
        p.fixed = true;
        p.min_mv = p.max_mv = ((pdo >> 10) & 0x3FFu) * 50u;
        p.current_ma = (pdo & 0x3FFu) * 10u;
        break;
    case SimPdPdoAugmented:
        // Zero in bits 28 and 29 marks PPS; other kinds return zeros with both flags false.
        if (((pdo >> 28) & 3u) == 0) {
            p.pps = true;
            p.max_mv = ((pdo >> 17) & 0xFFu) * 100u;
            p.min_mv = ((pdo >> 8) & 0xFFu) * 100u;
            p.current_ma = (pdo & 0x7Fu) * 50u;
        }
        break;
    default:
        break;
    }
    return p;
}

// The object does not tell its own layout, so the caller must pass pps according to the PDO
// requested. A PPS voltage field of 450 means 9000 mV.
SimPdRdo sim_pd_rdo_decode(uint32_t rdo, bool pps) {
    SimPdRdo r{};
    r.position = (uint8_t)(rdo >> 28);
    r.flags = rdo & 0x0F800000u;
    if (pps) {
        r.output_mv = ((rdo >> 9) & 0xFFFu) * 20u;
        r.operating_ma = (rdo & 0x7Fu) * 50u;
    } else {
        r.operating_ma = ((rdo >> 10) & 0x3FFu) * 10u;
        r.max_ma = (rdo & 0x3FFu) * 10u;
    }
    return r;
}
