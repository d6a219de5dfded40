#pragma once

/* The intercom: fixed 1024-byte frames on sixteen channels over USART1 to the network
 * co-processor, with a CRC-16 per frame, a 0x55/0xAA handshake that the request line asks for, one
 * receive callback per channel on "IntercomRxSrv" and link errors published on a hub. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_FRAME_SIZE      1024U
#define INTERCOM_FRAME_DATA_SIZE 1019U

typedef enum : uint8_t {
    IntercomChannelInput = 0,
    IntercomChannelWifi = 1,
    IntercomChannelWifiData = 2,
    IntercomChannelStatusLights = 3,
    IntercomChannelCli = 4,
    IntercomChannelBle = 5,
    IntercomChannelCryptoBackup = 6,
    IntercomChannelMatter = 7,
    IntercomChannelDebug = 15,
    IntercomChannelMax = 16, /* channel slots */
} IntercomChannel;

/* On the wire as it stands, little-endian. */
typedef struct __attribute__((packed)) {
    uint8_t channel;
    uint16_t data_size;
    uint8_t data[INTERCOM_FRAME_DATA_SIZE];
    uint16_t check;
} IntercomFrame;

typedef enum {
    IntercomErrorSync = 0,
    IntercomErrorFraming = 1,
    IntercomErrorTransmit = 2,
} IntercomError;

typedef enum {
    IntercomEventTypeError = 0,
} IntercomEventType;

typedef struct {
    IntercomEventType type;
    const char* message; /* a constant text */
} IntercomEvent;

typedef struct {
    uint8_t leader;
    uint32_t interval;
    bool repeat_leader;
} IntercomSyncSequence;

typedef struct Intercom Intercom;

/* Called on "IntercomRxSrv" once per valid frame of the channel; the payload is valid only during
 * the call and no frame of any channel is received until it returns. */
typedef void (*IntercomRxCallback)(const uint8_t* data, size_t data_size, void* context);

/* CRC-16: polynomial 0x0007, initial 0, most significant bit first, no reflection, no final XOR. */
uint16_t intercom_frame_get_checksum(const uint8_t* data, size_t size);
/* The check over channel, size and the first data_size payload bytes. */
uint16_t intercom_frame_compute_check(const IntercomFrame* frame);
/* data_size below 1020 and the check matches. */
bool intercom_frame_is_valid(const IntercomFrame* frame);

/* Service entry (row "IntercomSrv"); never returns. */
int32_t intercom_srv(void* arg);

/* Sends `data_size` bytes on `channel` in frames of at most 1019 bytes, waiting at most `timeout`
 * ms in all for the transmit token (RuvoWaitForever: no limit). Answers the bytes handed over. */
size_t intercom_tx(
    Intercom* instance, uint8_t channel, const uint8_t* data, size_t data_size, uint32_t timeout
);
/* One callback per channel; null removes it. */
void intercom_set_rx_callback(
    Intercom* instance, uint8_t channel, IntercomRxCallback callback, void* context
);
void intercom_error_handling_disable(Intercom* instance);
void intercom_error_handling_enable(Intercom* instance);
/* Hub of IntercomEvent. */
RuvoPubSub* intercom_get_pubsub(Intercom* instance);

#ifdef __cplusplus
}
#endif
