#pragma once

/* The co-processor shell bridge: one local pipe at a time connected to the co-processor's own
 * shell over intercom channel 4. Bytes written into the pipe by the local party reach that shell
 * as input; its output comes back into the pipe. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <containers/pipe.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CLI_INTERCOM "cli_intercom"

/* Channel-4 status byte: bits 7..6 the type, bits 5..0 the payload length. */
typedef enum : uint8_t {
    CliIntercomMessageTypeSpawn = 0,
    CliIntercomMessageTypeDisconnect = 1,
    CliIntercomMessageTypeData = 2,
    CliIntercomMessageTypeMAX = 3,
} CliIntercomMessageType;

#define CLI_INTERCOM_PAYLOAD_MAX 63U

typedef enum : uint8_t {
    CliIntercomSpawnStatusOk = 0,
    CliIntercomSpawnStatusChannelTaken = 1,
    CliIntercomSpawnStatusTimeout = 2,
} CliIntercomSpawnStatus;

typedef struct CliIntercom CliIntercom;

/* Service entry (row "CliIntercomSrv"). */
int32_t cli_intercom_srv(void* context);

/* Attaches `pipe` and sends Spawn. The caller keeps the pipe side and frees it only after
 * cli_intercom_join returned. */
CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe);
/* Returns once no connection is attached. One caller at a time waits: a join while another
 * waits is refused at once and answers false. */
bool cli_intercom_join(CliIntercom* cli_intercom);

/* Precondition failures (type above Data, length above 63, a length on Spawn or Disconnect)
 * stop the system. */
uint8_t cli_intercom_status_byte(CliIntercomMessageType type, uint8_t length);

typedef struct {
    CliIntercomMessageType type;
    const uint8_t* payload;
    uint8_t length;
} CliIntercomMessage;

/* A received channel-4 message: false for one the bridge does not serve (empty, a length that
 * disagrees with the status byte, a length on Spawn or Disconnect, type 3). */
bool cli_intercom_message_parse(const uint8_t* data, size_t size, CliIntercomMessage* message);

#ifdef __cplusplus
}
#endif
