/*
 * Sends one file to a Kermit receiver, driven by the bytes the receiver sends back. kermit_start
 * writes the Send-Init packet; from then on the feed functions pass received bytes to a packet
 * reader, and a complete packet with a matching check goes to the transfer step, which answers the
 * expected ACK with the next packet: File, Data while the file lasts, End of file, Break. Reader
 * and steps share the kermit_t with its sequence counter, negotiated limits and two separate
 * states. A framing error sticks until kermit_reset_state, which must also come before a second
 * kermit_start.
 */
#include "kermit.h"

#include <stdlib.h>
#include <string.h>

#include "core/check.h"
#include "core/log.h"

#define TAG "Kermit"

#define KERMIT_MARK       0x01
#define KERMIT_END        0x0D
#define KERMIT_QCTL       '#'
#define KERMIT_INIT_SIZE  13U
#define KERMIT_MIN_HEADER 3U

/* Below these the File packet's name or a single file byte does not fit. */
#define KERMIT_MIN_MAXL  10U
// With a limit of 3, (3 - 1) / 2 leaves one file byte per Data packet, which encodes to two bytes
// at most plus the check. With 2 the same division gives 0 and no file byte could ever be sent.
#define KERMIT_MIN_MAXLX 3U

// Maps 0..94 to the printable characters from space to '~', so a small number in a packet field
// cannot look like the mark or the carriage return.
static inline uint8_t tochar(uint32_t x) {
    return (uint8_t)(x + 32);
}

// Characters below space wrap instead of going negative: 0x1F gives 255. Range checks after the
// call therefore need only an upper bound to catch them.
static inline uint8_t unchar(uint8_t c) {
    return (uint8_t)(c - 32);
}

// Folds bits 6 and 7 of the sum into the low six, so that they count too. For the bytes 0x23 0x25
// 0x42 the sum is 138, bits 6 and 7 are 2, and 140 & 63 is 12, sent as 0x2C. Callers leave out the
// mark and the check itself.
uint8_t kermit_checksum(const uint8_t* data, size_t length) {
    uint32_t s = 0;
    for (size_t i = 0; i < length; i++)
        s += data[i];
    return tochar((s + ((s >> 6) & 3)) & 63);
}

static kermit_packet_t* kermit_packet_alloc(uint32_t size) {
    kermit_packet_t* packet = (kermit_packet_t*)malloc(sizeof(kermit_packet_t));
    ruvo_check(packet);
    // malloc(0) may return null, which the check below would take for lack of memory, so an empty
    // packet still asks for one byte.
    packet->data = (uint8_t*)malloc(size ? size : 1);
    ruvo_check(packet->data);
    packet->sz = (int32_t)size;
    return packet;
}

void kermit_packet_free(kermit_packet_t* packet) {
    if (!packet)
        return;
    free(packet->data);
    free(packet);
}

// Numbers run 0..63 and then start again at 0. After a packet is built the counter is one ahead of
// it, which is what kermit_process_packet compares an ACK against.
static uint8_t kermit_next_seq(kermit_t* kermit) {
    uint8_t seq = kermit->seq_counter;
    kermit->seq_counter = (uint8_t)((kermit->seq_counter + 1) % 64);
    return seq;
}

// The length field counts what follows it up to the check: sequence, type, data and check, hence
// length + 3. Mark, length field and end add the other three of the six extra bytes. The caller
// owns the result, and the sequence number is used up even if the packet is never sent.
kermit_packet_t* kermit_create_packet(
    kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, uint32_t length
) {
    ruvo_check(kermit);
    ruvo_check(length <= kermit->max_packet_length && length <= KERMIT_MAX_PACKET_LENGTH);
    ruvo_check(data || length == 0);
    kermit_packet_t* packet = kermit_packet_alloc(length + 6);
    uint8_t* p = packet->data;
    p[0] = KERMIT_MARK;
    p[1] = tochar(length + 3);
    p[2] = tochar(kermit_next_seq(kermit));
    p[3] = (uint8_t)type;
    if (length)
        memcpy(&p[4], data, length);
    p[4 + length] = kermit_checksum(&p[1], 3 + length);
    p[5 + length] = KERMIT_END;
    return packet;
}

// A zero in the normal length field marks the long form; the real length, data plus final check,
// follows as two base-95 digits. Four data bytes give 5, written as space and '%'. The header has
// its own check over five bytes, and the final check covers that header check as well, so it must
// be filled in first.
kermit_packet_t* kermit_create_ext_packet(
    kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, uint32_t length
) {
    ruvo_check(kermit);
    ruvo_check(length <= kermit->max_ext_packet_length && length <= KERMIT_MAX_EXT_PACKET_LENGTH);
    ruvo_check(data || length == 0);
    kermit_packet_t* packet = kermit_packet_alloc(length + 9);
    uint8_t* p = packet->data;
    p[0] = KERMIT_MARK;
    p[1] = tochar(0);
    p[2] = tochar(kermit_next_seq(kermit));
    p[3] = (uint8_t)type;
    p[4] = tochar((length + 1) / 95);
    p[5] = tochar((length + 1) % 95);
    p[6] = kermit_checksum(&p[1], 5);
    if (length)
        memcpy(&p[7], data, length);
    p[7 + length] = kermit_checksum(&p[1], 6 + length);
    p[8 + length] = KERMIT_END;
    return packet;
}

uint32_t kermit_encode(const uint8_t* data, uint32_t length, uint8_t* out) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < length; i++) {
        uint8_t b = data[i];
        // True for 0x00..0x1F, 0x80..0x9F and 0x7F. Flipping bit 6 makes them non-control bytes,
        // 0x0D becoming "#M", so a raw mark or carriage return never appears in a data field.
        // Other bytes with the top bit set, such as 0xFF, go out as they are.
        if ((b & 0x60) == 0 || b == 0x7F) {
            out[n++] = KERMIT_QCTL;
            out[n++] = b ^ 0x40;
        } else if (b == KERMIT_QCTL) {
            out[n++] = KERMIT_QCTL;
            out[n++] = KERMIT_QCTL;
        } else {
            out[n++] = b;
        }
    }
    return n;
}

/* Sends and frees the packet. */
static bool kermit_send_packet(kermit_t* kermit, kermit_packet_t* packet) {
    // The packet is freed whether or not the write was complete. Its sequence number is not given
    // back, so a failed write can't be repeated from here.
    int32_t sent = kermit->io->comms_send(kermit->io_context, packet->data, (uint32_t)packet->sz);
    bool ok = sent == packet->sz;
    kermit_packet_free(packet);
    return ok;
}

kermit_t* kermit_alloc(const kermit_io_t* io, void* context) {
    ruvo_check(io);
    // Zeroed memory matters: kermit_reset_state frees rx.contents, which has to be null the first
    // time.
    kermit_t* kermit = (kermit_t*)calloc(1, sizeof(kermit_t));
    ruvo_check(kermit);
    kermit->io = io;
    kermit->io_context = context;
    kermit_reset_state(kermit);
    return kermit;
}

void kermit_free(kermit_t* kermit) {
    ruvo_check(kermit);
    kermit_reset_state(kermit);
    free(kermit);
}

// Drops a half-received packet, restores the full limits in place of negotiated ones and returns
// to IDLE, the only state kermit_start accepts. The io pointers stay, and the caller has to rewind
// its own file.
void kermit_reset_state(kermit_t* kermit) {
    ruvo_check(kermit);
    kermit->seq_counter = 0;
    kermit->max_packet_length = KERMIT_MAX_PACKET_LENGTH;
    kermit->max_ext_packet_length = KERMIT_MAX_EXT_PACKET_LENGTH;
    kermit_packet_free(kermit->rx.contents);
    kermit->rx.contents = NULL;
    kermit->rx.state = KERMIT_PACKET_STATE_WAIT_MARK;
    kermit->rx.len = 0;
    kermit->rx.seq = 0;
    kermit->rx.checksum = 0;
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_IDLE;
}

bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds) {
    ruvo_check(kermit);
    ruvo_check(kermit->file_transfer_state == KERMIT_FILE_TRANSFER_STATE_IDLE);
    // Set before the write, so after a failed send the state is no longer IDLE and another start
    // needs a reset first.
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS;
    // With the limits fresh from a reset, 94 goes out as '~', and 9024 = 94 * 95 + 94 as "~~".
    const uint8_t init[KERMIT_INIT_SIZE] = {
        tochar(kermit->max_packet_length), /* maxl */
        tochar(timeout_seconds),           /* timo */
        tochar(0),                         /* npad */
        0x40,                              /* padc */
        tochar(KERMIT_END),                /* eol */
        KERMIT_QCTL,                       /* qctl */
        'N',                               /* ebq: none */
        '1',                               /* bct */
        tochar(0),                         /* rpt: none */
        tochar(2),                         /* capas: long packets */
        tochar(0),                         /* wslots: none */
        tochar(kermit->max_ext_packet_length / 95),
        tochar(kermit->max_ext_packet_length % 95),
    };
    return kermit_send_packet(
        kermit, kermit_create_packet(kermit, KERMIT_PACKET_TYPE_INIT, init, sizeof(init))
    );
}

// Everything but DONE counts as active, including IDLE and a transfer that has failed; failure
// shows only in the results of the feed calls.
bool kermit_is_active(const kermit_t* kermit) {
    ruvo_check(kermit);
    return kermit->file_transfer_state != KERMIT_FILE_TRANSFER_STATE_DONE;
}

/* Reads the receiver's limits from its Send-Init acknowledgement. A 13-byte answer holds the
 * extended length in its last two bytes; in a longer one they follow the window byte after the
 * capability bytes (which continue while their lowest bit is set). */
static bool kermit_read_params(const kermit_packet_t* ack, uint32_t* maxl, uint32_t* maxlx) {
    const uint8_t* d = ack->data;
    size_t size = (size_t)ack->sz;
    size_t x1;
    if (size < KERMIT_INIT_SIZE)
        return false;
    if (size == KERMIT_INIT_SIZE) {
        x1 = 11;
    } else {
        // Example: capability values 0x0B and 0x08 at indexes 9 and 10 stop the loop at 10, the
        // window is at 11 and the length at 12 and 13. Digits 42 and 9 there mean 42 * 95 + 9 =
        // 3999.
        size_t capas = 9;
        while (capas < size && (unchar(d[capas]) & 1))
            capas++;
        x1 = capas + 2;
        if (x1 + 1 >= size)
            return false;
    }
    *maxl = unchar(d[0]);
    *maxlx = (uint32_t)unchar(d[x1]) * 95 + unchar(d[x1 + 1]);
    return true;
}

static bool kermit_send_file_name(kermit_t* kermit) {
    return kermit_send_packet(
        kermit,
        kermit_create_packet(
            kermit,
            KERMIT_PACKET_TYPE_FILE,
            (const uint8_t*)KERMIT_FILE_NAME,
            (uint32_t)strlen(KERMIT_FILE_NAME)
        )
    );
}

static bool kermit_handle_init_ack(kermit_t* kermit, const kermit_packet_t* ack) {
    // Changed before the answer is judged: the next accepted ACK will be the one for the File
    // packet, and that one asks for the first data.
    kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA;
    uint32_t maxl = 0;
    uint32_t maxlx = 0;
    if (!kermit_read_params(ack, &maxl, &maxlx)) {
        RUVO_LOG_E(TAG, "Invalid ACK packet size: %ld", (long)ack->sz);
        kermit_send_file_name(kermit);
        return false;
    }
    /* What the length fields cannot carry is clamped; what cannot carry the transfer ends it. */
    if (maxl > KERMIT_MAX_PACKET_LENGTH)
        maxl = KERMIT_MAX_PACKET_LENGTH;
    if (maxlx > KERMIT_MAX_EXT_PACKET_LENGTH)
        maxlx = KERMIT_MAX_EXT_PACKET_LENGTH;
    if (maxl < KERMIT_MIN_MAXL || maxlx < KERMIT_MIN_MAXLX) {
        RUVO_LOG_E(TAG, "Unusable max len: %lu, max ext len: %lu", (unsigned long)maxl,
                   (unsigned long)maxlx);
        return false;
    }
    // From here on the smaller limit also bounds what the reader accepts, since kermit_feed_byte
    // compares incoming lengths with max_packet_length.
    kermit->max_packet_length = maxl;
    kermit->max_ext_packet_length = maxlx;
    RUVO_LOG_I(TAG, "Established max len: %ld, max ext len: %ld", (long)maxl, (long)maxlx);
    return kermit_send_file_name(kermit);
}

static bool kermit_send_next_data(kermit_t* kermit) {
    /* Encoding at most doubles, and the block check takes one byte of the limit. */
    uint32_t limit = kermit->max_ext_packet_length;
    // For 9024 this is 4511 file bytes, at most 9022 encoded, 9023 with the check. The encoded
    // buffer of `limit` bytes is therefore large enough for the worst case.
    uint32_t read_max = (limit - 1) / 2;
    ruvo_check(read_max >= 1);
    uint8_t* raw = (uint8_t*)malloc(read_max);
    ruvo_check(raw);
    // A short read is no end of file: whatever came is sent, and the next ACK reads again. Only 0
    // leads to the EOF packet, so a file takes one read more than it has Data packets.
    int32_t got = kermit->io->src_file_read(kermit->io_context, raw, read_max);
    if (got < 0 || (uint32_t)got > read_max) {
        free(raw);
        RUVO_LOG_E(TAG, "File read failed");
        return false;
    }
    bool ok;
    if (got > 0) {
        uint8_t* encoded = (uint8_t*)malloc(limit);
        ruvo_check(encoded);
        uint32_t n = kermit_encode(raw, (uint32_t)got, encoded);
        free(raw);
        ok = kermit_send_packet(
            kermit, kermit_create_ext_packet(kermit, KERMIT_PACKET_TYPE_DATA, encoded, n)
        );
        free(encoded);
    } else {
        free(raw);
        RUVO_LOG_I(TAG, "EOF packet");
        ok = kermit_send_packet(
            kermit, kermit_create_packet(kermit, KERMIT_PACKET_TYPE_EOF, NULL, 0)
        );
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF;
    }
    return ok;
}

static bool kermit_process_packet(kermit_t* kermit, const kermit_packet_t* packet) {
    // The ACK must carry the number of the last packet built. After number 63 the counter is 0,
    // and (63 + 1) % 64 matches. This comes before the type check, so a NAK with another number is
    // reported as broken sequencing.
    if ((kermit->rx.seq + 1) % 64 != kermit->seq_counter) {
        RUVO_LOG_E(TAG, "Broken sequencing");
        return false;
    }
    if (kermit->rx.type == KERMIT_PACKET_TYPE_NAK) {
        RUVO_LOG_E(TAG, "NAK received");
        return false;
    }
    if (kermit->rx.type != KERMIT_PACKET_TYPE_ACK) {
        RUVO_LOG_E(TAG, "Unsupported packet type: '%c' (%02xh)", kermit->rx.type,
                   (unsigned)kermit->rx.type);
        return false;
    }
    // The state names what the ACK belongs to or what comes next. SEND_FILE_DATA repeats for the
    // File packet and each Data packet until the file is exhausted; IDLE and DONE expect no ACK
    // and end in the default case.
    switch (kermit->file_transfer_state) {
    case KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS:
        return kermit_handle_init_ack(kermit, packet);
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA:
        return kermit_send_next_data(kermit);
    case KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_SEND_BREAK;
        return kermit_send_packet(
            kermit, kermit_create_packet(kermit, KERMIT_PACKET_TYPE_BREAK, NULL, 0)
        );
    case KERMIT_FILE_TRANSFER_STATE_SEND_BREAK:
        kermit->file_transfer_state = KERMIT_FILE_TRANSFER_STATE_DONE;
        RUVO_LOG_I(TAG, "File transfer done");
        return true;
    default:
        RUVO_LOG_E(TAG, "Invalid state for ACK packet: %d", (int)kermit->file_transfer_state);
        return false;
    }
}

static bool kermit_feed_byte(kermit_t* kermit, uint8_t byte) {
    kermit_rx_t* rx = &kermit->rx;
    switch (rx->state) {
    case KERMIT_PACKET_STATE_WAIT_MARK:
        if (byte == KERMIT_MARK)
            rx->state = KERMIT_PACKET_STATE_WAIT_LEN;
        return true;
    case KERMIT_PACKET_STATE_WAIT_LEN: {
        uint8_t len = unchar(byte);
        // A byte below space has wrapped to 161 or more and fails here too. The bound of at most
        // 94 also keeps the data within the `covered` buffer used for the check.
        if (len > kermit->max_packet_length) {
            RUVO_LOG_E(TAG, "Invalid packet length: %u > %lu", (unsigned)len,
                       (unsigned long)kermit->max_packet_length);
        } else if (rx->contents) {
            RUVO_LOG_E(TAG, "Packet already allocated but not processed");
        } else if (len < KERMIT_MIN_HEADER) {
            RUVO_LOG_E(TAG, "Invalid packet length: %u < 3", (unsigned)len);
        } else {
            rx->len = (uint8_t)(len - KERMIT_MIN_HEADER);
            rx->contents = kermit_packet_alloc(rx->len);
            // From here sz counts the bytes stored, while rx->len counts down from the allocated
            // size, so the two together never exceed the allocation.
            rx->contents->sz = 0;
            rx->state = KERMIT_PACKET_STATE_WAIT_SEQ;
            return true;
        }
        rx->state = KERMIT_PACKET_STATE_ERROR;
        return false;
    }
    case KERMIT_PACKET_STATE_WAIT_SEQ:
        rx->seq = unchar(byte);
        rx->state = KERMIT_PACKET_STATE_WAIT_TYPE;
        return true;
    case KERMIT_PACKET_STATE_WAIT_TYPE:
        rx->type = (kermit_packet_type_t)byte;
        rx->state = rx->len > 0 ? KERMIT_PACKET_STATE_WAIT_CONTENTS
                                : KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;
    case KERMIT_PACKET_STATE_WAIT_CONTENTS:
        rx->contents->data[rx->contents->sz++] = byte;
        rx->len--;
        // A carriage return here means the packet was cut short. This byte still reports success;
        // the next one fed fails in the error state.
        if (byte == KERMIT_END)
            rx->state = KERMIT_PACKET_STATE_ERROR;
        else if (rx->len == 0)
            rx->state = KERMIT_PACKET_STATE_WAIT_CHECKSUM;
        return true;
    case KERMIT_PACKET_STATE_WAIT_CHECKSUM:
        rx->checksum = unchar(byte);
        rx->state = KERMIT_PACKET_STATE_WAIT_END;
        return true;
    case KERMIT_PACKET_STATE_WAIT_END: {
        if (byte != KERMIT_END) {
            RUVO_LOG_E(TAG, "Invalid end of packet");
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        kermit_packet_t* packet = rx->contents;
        rx->contents = NULL;
        uint8_t covered[3 + KERMIT_MAX_PACKET_LENGTH];
        // rx->len has counted down to zero by now, so the length character is rebuilt from the
        // stored size. The check covers the characters as received, hence the tochar on the
        // decoded fields.
        covered[0] = tochar((uint32_t)packet->sz + KERMIT_MIN_HEADER);
        covered[1] = tochar(rx->seq);
        covered[2] = rx->type;
        memcpy(&covered[3], packet->data, (size_t)packet->sz);
        if (unchar(kermit_checksum(covered, 3 + (size_t)packet->sz)) != rx->checksum) {
            kermit_packet_free(packet);
            RUVO_LOG_E(TAG, "Invalid checksum");
            rx->state = KERMIT_PACKET_STATE_ERROR;
            return false;
        }
        bool ok = kermit_process_packet(kermit, packet);
        kermit_packet_free(packet);
        // A refused step, such as a NAK, still leaves the reader ready for another packet, unlike
        // the framing errors above, which leave it in ERROR.
        rx->state = KERMIT_PACKET_STATE_WAIT_MARK;
        return ok;
    }
    case KERMIT_PACKET_STATE_ERROR:
    default:
        RUVO_LOG_E(TAG, "Error state");
        RUVO_LOG_E(TAG, "Invalid state: %d", (int)rx->state);
        return false;
    }
}

bool kermit_feed_serial_data_until_done(
    kermit_t* kermit, const uint8_t* data, size_t length, size_t* consumed
) {
    ruvo_check(kermit);
    ruvo_check(data && length > 0);
    // Taken before the loop so that only a change to done stops it. On a transfer already
    // finished, the whole buffer is read as usual.
    bool was_active = kermit_is_active(kermit);
    size_t i = 0;
    bool ok = true;
    while (i < length) {
        ok = kermit_feed_byte(kermit, data[i++]);
        if (!ok || (was_active && !kermit_is_active(kermit)))
            break;
    }
    if (consumed)
        *consumed = i;
    return ok;
}

bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length) {
    ruvo_check(kermit);
    ruvo_check(data && length > 0);
    for (size_t i = 0; i < length; i++) {
        if (!kermit_feed_byte(kermit, data[i]))
            return false;
    }
    return true;
}
