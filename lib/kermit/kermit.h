#pragma once

/* A minimal Kermit file sender: one file, always named "FIRMWA.RPS", one packet outstanding,
 * type-1 block check, control prefixing, long packets for the data. It never retransmits; any
 * protocol error, a NAK included, fails the feed that met it and the caller retries from a reset.
 * Ports and files are the caller's: two operations read the file and write bytes to the
 * receiver, and every received byte is fed in. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KERMIT_MAX_PACKET_LENGTH     94U
#define KERMIT_MAX_EXT_PACKET_LENGTH 9024U
#define KERMIT_FILE_NAME             "FIRMWA.RPS"

typedef struct {
    /* Reads up to `length` file bytes; 0 at the end of the file. */
    int32_t (*src_file_read)(void* context, uint8_t* buffer, uint32_t length);
    /* Writes to the receiver; a count other than `length` fails the step. */
    int32_t (*comms_send)(void* context, const uint8_t* data, uint32_t length);
} kermit_io_t;

typedef enum : uint8_t {
    KERMIT_PACKET_TYPE_INIT = 'S',
    KERMIT_PACKET_TYPE_FILE = 'F',
    KERMIT_PACKET_TYPE_DATA = 'D',
    KERMIT_PACKET_TYPE_EOF = 'Z',
    KERMIT_PACKET_TYPE_BREAK = 'B',
    KERMIT_PACKET_TYPE_ACK = 'Y',
    KERMIT_PACKET_TYPE_NAK = 'N',
} kermit_packet_type_t;

typedef enum : uint8_t {
    KERMIT_FILE_TRANSFER_STATE_IDLE = 0,
    KERMIT_FILE_TRANSFER_STATE_SYNC_PARAMS = 1,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_NAME = 2,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_DATA = 3,
    KERMIT_FILE_TRANSFER_STATE_SEND_FILE_EOF = 4,
    KERMIT_FILE_TRANSFER_STATE_SEND_BREAK = 5,
    KERMIT_FILE_TRANSFER_STATE_DONE = 6,
} kermit_file_transfer_state_t;

typedef enum : uint8_t {
    KERMIT_PACKET_STATE_ERROR = 0,
    KERMIT_PACKET_STATE_WAIT_MARK = 1,
    KERMIT_PACKET_STATE_WAIT_LEN = 2,
    KERMIT_PACKET_STATE_WAIT_SEQ = 3,
    KERMIT_PACKET_STATE_WAIT_TYPE = 4,
    KERMIT_PACKET_STATE_WAIT_CONTENTS = 5,
    KERMIT_PACKET_STATE_WAIT_CHECKSUM = 6,
    KERMIT_PACKET_STATE_WAIT_END = 7,
} kermit_packet_state_t;

/* A packet's bytes: built ones hold the whole packet, received ones the data field. */
typedef struct {
    uint8_t* data;
    int32_t sz;
} kermit_packet_t;

typedef struct {
    kermit_packet_t* contents; /* the packet being received, null when none */
    kermit_packet_type_t type;
    kermit_packet_state_t state;
    uint8_t seq;
    uint8_t len; /* data bytes still to come */
    uint16_t checksum;
} kermit_rx_t;

typedef struct {
    uint32_t max_packet_length;
    uint32_t max_ext_packet_length;
    uint8_t seq_counter;
    const kermit_io_t* io;
    void* io_context;
    kermit_rx_t rx;
    kermit_file_transfer_state_t file_transfer_state;
} kermit_t;

/* `io` must outlive the sender. */
kermit_t* kermit_alloc(const kermit_io_t* io, void* context);
void kermit_free(kermit_t* kermit);
void kermit_reset_state(kermit_t* kermit);
/* Only from IDLE. Sends the Send-Init packet; true when it was written whole. */
bool kermit_start(kermit_t* kermit, uint8_t timeout_seconds);
/* Feeds received bytes one by one and stops at the first that fails. */
bool kermit_feed_serial_data(kermit_t* kermit, const uint8_t* data, size_t length);
/* As kermit_feed_serial_data, but stops after the byte that ended the transfer as well;
 * `consumed` gets the bytes taken (the failing one included). */
bool kermit_feed_serial_data_until_done(
    kermit_t* kermit, const uint8_t* data, size_t length, size_t* consumed
);
bool kermit_is_active(const kermit_t* kermit);

/* Packet builders: both use the sequence counter and advance it. */
kermit_packet_t* kermit_create_packet(
    kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, uint32_t length
);
kermit_packet_t* kermit_create_ext_packet(
    kermit_t* kermit, kermit_packet_type_t type, const uint8_t* data, uint32_t length
);
void kermit_packet_free(kermit_packet_t* packet);
/* Type-1 block check as a printable character. */
uint8_t kermit_checksum(const uint8_t* data, size_t length);

/* Encodes file bytes for a data field (control prefix '#', no eighth-bit prefix); `out` needs
 * twice `length`. Answers the encoded length. */
uint32_t kermit_encode(const uint8_t* data, uint32_t length, uint8_t* out);

#ifdef __cplusplus
}
#endif
