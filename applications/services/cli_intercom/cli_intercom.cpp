#include "cli_intercom.h"

#include <atomic>

#include <intercom.h>
#include <stdlib.h>
#include <string.h>

#include "core/api_lock.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/record.h"
#include "core/stream_buffer.h"

#define TAG "CliIntercom"

#define CLI_INTERCOM_QUEUE_SIZE        4
#define CLI_INTERCOM_RX_STREAM_SIZE    252
#define CLI_INTERCOM_MOVE_MAX          126
#define CLI_INTERCOM_CONTROL_TIMEOUT   100  /* ms: Spawn and Disconnect */
#define CLI_INTERCOM_DATA_TIMEOUT      1000 /* ms: a Data message the link does not take ends it */
#define CLI_INTERCOM_RX_ROOM_WAIT      100  /* ms the receive thread waits for a slow reader */
#define CLI_INTERCOM_EVENT_DISCONNECT  (1U << 0)

typedef enum : uint8_t {
    CliIntercomInternalEventTypeProtocolSpawn = 0,
    CliIntercomInternalEventTypeProtocolDisconnect = 1,
    CliIntercomInternalEventTypeApiSpawn = 2,
    CliIntercomInternalEventTypeApiJoin = 3,
} CliIntercomInternalEventType;

typedef struct {
    CliIntercomInternalEventType type;
    RuvoApiLock* api_lock; /* null for the protocol events */
    /* ApiSpawn carries both: the pipe to attach and where its status goes. */
    PipeSide* pipe;
    CliIntercomSpawnStatus* spawn_status;
    bool* join_refused; /* ApiJoin */
} CliIntercomInternalEvent;

struct CliIntercom {
    Intercom* intercom;
    void* registry;
    RuvoMessageQueue* msg_queue;
    RuvoStreamBuffer* intercom_rx_stream;
    RuvoEventLoop* event_loop;
    void* cli_shell; /* no local shell is opened for the co-processor */
    PipeSide* own_pipe;
    RuvoApiLock* join_lock;
    /* Read by the receive thread: output without a pipe is discarded there at once. */
    std::atomic<bool> attached;
    std::atomic<uint32_t> rx_dropped;
    std::atomic<bool> rx_drop_logged;
    bool watching_pipe_space;
};

uint8_t cli_intercom_status_byte(CliIntercomMessageType type, uint8_t length) {
    ruvo_check(type < CliIntercomMessageTypeMAX);
    ruvo_check(length <= CLI_INTERCOM_PAYLOAD_MAX);
    ruvo_check(type == CliIntercomMessageTypeData || length == 0);
    return (uint8_t)(((uint8_t)type << 6) | length);
}

bool cli_intercom_message_parse(const uint8_t* data, size_t size, CliIntercomMessage* message) {
    if (data == NULL || size == 0 || message == NULL)
        return false;
    const CliIntercomMessageType type = (CliIntercomMessageType)(data[0] >> 6);
    const uint8_t length = data[0] & 0x3F;
    if (type == CliIntercomMessageTypeMAX || size != 1U + length)
        return false;
    if (type != CliIntercomMessageTypeData && length != 0)
        return false;
    message->type = type;
    message->length = length;
    message->payload = data + 1;
    return true;
}

static bool cli_intercom_send_control(CliIntercom* bridge, CliIntercomMessageType type) {
    uint8_t status = cli_intercom_status_byte(type, 0);
    return intercom_tx(
               bridge->intercom, IntercomChannelCli, &status, 1, CLI_INTERCOM_CONTROL_TIMEOUT
           ) == 1;
}

static void cli_intercom_release_join(CliIntercom* bridge) {
    if (bridge->join_lock) {
        ruvo_api_lock_unlock(bridge->join_lock);
        bridge->join_lock = NULL;
    }
}

static void cli_intercom_watch_output(CliIntercom* bridge);

static void cli_intercom_detach(CliIntercom* bridge) {
    if (bridge->own_pipe) {
        pipe_detach_from_event_loop(bridge->own_pipe);
        bridge->own_pipe = NULL;
    }
    bridge->attached = false;
    if (bridge->watching_pipe_space) {
        /* The pipe's space watch went with the detach; watch the output again, or nothing
         * moves the co-processor's output to any later connection. */
        bridge->watching_pipe_space = false;
        cli_intercom_watch_output(bridge);
    }
    cli_intercom_release_join(bridge);
}

static void cli_intercom_output_event(void* object, void* context);

static void cli_intercom_watch_output(CliIntercom* bridge) {
    ruvo_event_loop_maybe_unsubscribe(bridge->event_loop, bridge->intercom_rx_stream);
    ruvo_event_loop_subscribe_stream_buffer(
        bridge->event_loop,
        bridge->intercom_rx_stream,
        RuvoEventLoopEventIn,
        cli_intercom_output_event,
        bridge
    );
}

static void cli_intercom_pipe_space_freed(PipeSide* pipe, void* context) {
    CliIntercom* bridge = (CliIntercom*)context;
    pipe_set_space_freed_callback(pipe, NULL, RuvoEventLoopEventFlagEdge);
    bridge->watching_pipe_space = false;
    cli_intercom_watch_output(bridge);
}

/* Shell output into the attached pipe, never more than fits; while the reader holds the pipe
 * full the bridge waits for room instead of polling. */
static void cli_intercom_output_event(void* object, void* context) {
    (void)object;
    CliIntercom* bridge = (CliIntercom*)context;
    uint8_t buffer[CLI_INTERCOM_MOVE_MAX];
    size_t waiting = ruvo_stream_buffer_bytes_available(bridge->intercom_rx_stream);
    if (bridge->own_pipe == NULL) {
        while (waiting > 0) {
            size_t n = waiting < sizeof(buffer) ? waiting : sizeof(buffer);
            ruvo_check(ruvo_stream_buffer_receive(bridge->intercom_rx_stream, buffer, n, 0) == n);
            waiting -= n;
        }
        return;
    }
    size_t room = pipe_spaces_available(bridge->own_pipe);
    if (room == 0) {
        ruvo_event_loop_unsubscribe(bridge->event_loop, bridge->intercom_rx_stream);
        bridge->watching_pipe_space = true;
        pipe_set_space_freed_callback(bridge->own_pipe, cli_intercom_pipe_space_freed, 0);
        return;
    }
    size_t n = waiting < room ? waiting : room;
    if (n > sizeof(buffer))
        n = sizeof(buffer);
    if (n == 0)
        return;
    ruvo_check(ruvo_stream_buffer_receive(bridge->intercom_rx_stream, buffer, n, 0) == n);
    pipe_send(bridge->own_pipe, buffer, n);
}

/* Local input to the co-processor's shell, at most 63 bytes per Data message. */
static void cli_intercom_input(PipeSide* pipe, void* context) {
    CliIntercom* bridge = (CliIntercom*)context;
    uint8_t message[1 + CLI_INTERCOM_PAYLOAD_MAX];
    size_t waiting = pipe_bytes_available(pipe);
    size_t n = waiting < CLI_INTERCOM_PAYLOAD_MAX ? waiting : CLI_INTERCOM_PAYLOAD_MAX;
    if (n == 0)
        return;
    ruvo_check(pipe_receive(pipe, message + 1, n) == n);
    message[0] = cli_intercom_status_byte(CliIntercomMessageTypeData, (uint8_t)n);
    if (intercom_tx(bridge->intercom, IntercomChannelCli, message, 1 + n, CLI_INTERCOM_DATA_TIMEOUT) !=
        1 + n) {
        /* The link gave up or the co-processor sits in its bootloader: end as if it had
         * disconnected, so the local party is not held for ever. */
        RUVO_LOG_W(TAG, "Input not taken by the link, connection ended");
        cli_intercom_detach(bridge);
    }
}

static void cli_intercom_pipe_broken(PipeSide* pipe, void* context) {
    (void)pipe;
    CliIntercom* bridge = (CliIntercom*)context;
    cli_intercom_send_control(bridge, CliIntercomMessageTypeDisconnect);
    cli_intercom_detach(bridge);
}

static void cli_intercom_api_spawn(CliIntercom* bridge, CliIntercomInternalEvent* event) {
    RUVO_LOG_D(TAG, "ApiSpawn");
    CliIntercomSpawnStatus status;
    if (bridge->own_pipe) {
        status = CliIntercomSpawnStatusChannelTaken;
    } else {
        /* Output left over from an earlier connection belongs to nobody. */
        uint8_t scrap[32];
        while (ruvo_stream_buffer_receive(bridge->intercom_rx_stream, scrap, sizeof(scrap), 0) > 0) {
        }
        bridge->rx_dropped = 0;
        bridge->rx_drop_logged = false;
        PipeSide* pipe = event->pipe;
        bridge->own_pipe = pipe;
        pipe_attach_to_event_loop(pipe, bridge->event_loop);
        pipe_set_callback_context(pipe, bridge);
        pipe_set_data_arrived_callback(pipe, cli_intercom_input, 0);
        pipe_set_broken_callback(pipe, cli_intercom_pipe_broken, RuvoEventLoopEventFlagEdge);
        bridge->attached = true;
        if (cli_intercom_send_control(bridge, CliIntercomMessageTypeSpawn)) {
            status = CliIntercomSpawnStatusOk;
        } else {
            /* Not left attached: the caller may be a shell that binds its pipe again as soon as
             * the command returns. */
            status = CliIntercomSpawnStatusTimeout;
            pipe_detach_from_event_loop(pipe);
            bridge->own_pipe = NULL;
            bridge->attached = false;
        }
    }
    *event->spawn_status = status;
    ruvo_api_lock_unlock(event->api_lock);
}

static void cli_intercom_protocol_disconnect(CliIntercom* bridge) {
    RUVO_LOG_D(TAG, "ProtocolDisconnect");
    cli_intercom_detach(bridge);
}

static void cli_intercom_request_event(void* object, void* context) {
    (void)object;
    CliIntercom* bridge = (CliIntercom*)context;
    CliIntercomInternalEvent event;
    if (ruvo_message_queue_get(bridge->msg_queue, &event, 0) != RuvoStatusOk)
        return;
    switch (event.type) {
    case CliIntercomInternalEventTypeApiSpawn:
        cli_intercom_api_spawn(bridge, &event);
        break;
    case CliIntercomInternalEventTypeApiJoin:
        RUVO_LOG_D(TAG, "ApiJoin");
        if (bridge->own_pipe && bridge->join_lock) {
            /* One caller waits for the connection already (two commands that reach the
             * co-processor's shell at once): the second is refused, not queued. */
            RUVO_LOG_W(TAG, "ApiJoin refused: another caller waits for the connection");
            *event.join_refused = true;
            ruvo_api_lock_unlock(event.api_lock);
        } else if (bridge->own_pipe) {
            bridge->join_lock = event.api_lock;
        } else {
            ruvo_api_lock_unlock(event.api_lock);
        }
        break;
    case CliIntercomInternalEventTypeProtocolDisconnect:
        cli_intercom_protocol_disconnect(bridge);
        break;
    case CliIntercomInternalEventTypeProtocolSpawn:
        /* The device opens no shell for the co-processor. */
        RUVO_LOG_D(TAG, "ProtocolSpawn");
        break;
    }
}

/* A Disconnect that found the queue full. */
static void cli_intercom_custom_event(uint32_t events, void* context) {
    if (events & CLI_INTERCOM_EVENT_DISCONNECT)
        cli_intercom_protocol_disconnect((CliIntercom*)context);
}

static void cli_intercom_put_protocol(CliIntercom* bridge, CliIntercomInternalEventType type) {
    CliIntercomInternalEvent event = {};
    event.type = type;
    if (ruvo_message_queue_put(bridge->msg_queue, &event, 0) == RuvoStatusOk)
        return;
    /* A flooding co-processor cannot hold up the receive thread; only a Disconnect matters. */
    if (type == CliIntercomInternalEventTypeProtocolDisconnect)
        ruvo_event_loop_set_custom_event(bridge->event_loop, CLI_INTERCOM_EVENT_DISCONNECT);
}

/* On "IntercomRxSrv": every channel waits while this runs, so every wait is bounded. */
static void cli_intercom_rx(const uint8_t* data, size_t size, void* context) {
    CliIntercom* bridge = (CliIntercom*)context;
    CliIntercomMessage message;
    if (!cli_intercom_message_parse(data, size, &message)) {
        RUVO_LOG_D(TAG, "Message not served: %u bytes", (unsigned)size);
        return;
    }
    switch (message.type) {
    case CliIntercomMessageTypeDisconnect:
        cli_intercom_put_protocol(bridge, CliIntercomInternalEventTypeProtocolDisconnect);
        break;
    case CliIntercomMessageTypeSpawn:
        cli_intercom_put_protocol(bridge, CliIntercomInternalEventTypeProtocolSpawn);
        break;
    case CliIntercomMessageTypeData: {
        if (!bridge->attached)
            break;
        size_t sent = 0;
        const uint32_t start = ruvo_get_tick();
        const uint32_t limit = ruvo_ms_to_ticks(CLI_INTERCOM_RX_ROOM_WAIT);
        while (sent < message.length) {
            uint32_t waited = ruvo_get_tick() - start;
            if (waited >= limit)
                break;
            sent += ruvo_stream_buffer_send(
                bridge->intercom_rx_stream,
                message.payload + sent,
                message.length - sent,
                limit - waited
            );
        }
        if (sent < message.length) {
            bridge->rx_dropped += (uint32_t)(message.length - sent);
            if (!bridge->rx_drop_logged.exchange(true))
                RUVO_LOG_W(TAG, "Reader stalled, co-processor output dropped");
        }
        break;
    }
    default:
        break;
    }
}

CliIntercomSpawnStatus cli_intercom_spawn(CliIntercom* cli_intercom, PipeSide* pipe) {
    ruvo_check(cli_intercom);
    ruvo_check(pipe);
    CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
    CliIntercomInternalEvent event = {};
    event.type = CliIntercomInternalEventTypeApiSpawn;
    event.api_lock = ruvo_api_lock_alloc();
    event.pipe = pipe;
    event.spawn_status = &status;
    /* Each caller has at most one request queued, so the wait for room is short. */
    ruvo_check(ruvo_message_queue_put(cli_intercom->msg_queue, &event, RuvoWaitForever) == RuvoStatusOk);
    ruvo_api_lock_wait_and_free(event.api_lock);
    return status;
}

bool cli_intercom_join(CliIntercom* cli_intercom) {
    ruvo_check(cli_intercom);
    bool refused = false;
    CliIntercomInternalEvent event = {};
    event.type = CliIntercomInternalEventTypeApiJoin;
    event.api_lock = ruvo_api_lock_alloc();
    event.join_refused = &refused;
    ruvo_check(ruvo_message_queue_put(cli_intercom->msg_queue, &event, RuvoWaitForever) == RuvoStatusOk);
    ruvo_api_lock_wait_and_free(event.api_lock);
    return !refused;
}

extern "C" int32_t cli_intercom_srv(void* context) {
    (void)context;
    CliIntercom* bridge = new CliIntercom();
    bridge->registry = ruvo_record_open("cli");
    bridge->intercom = (Intercom*)ruvo_record_open("intercom");
    bridge->event_loop = ruvo_event_loop_alloc();
    bridge->msg_queue =
        ruvo_message_queue_alloc(CLI_INTERCOM_QUEUE_SIZE, sizeof(CliIntercomInternalEvent));
    ruvo_event_loop_subscribe_message_queue(
        bridge->event_loop,
        bridge->msg_queue,
        RuvoEventLoopEventIn,
        cli_intercom_request_event,
        bridge
    );
    bridge->intercom_rx_stream = ruvo_stream_buffer_alloc(CLI_INTERCOM_RX_STREAM_SIZE, 1);
    cli_intercom_watch_output(bridge);
    ruvo_event_loop_set_custom_event_callback(bridge->event_loop, cli_intercom_custom_event, bridge);
    intercom_set_rx_callback(bridge->intercom, IntercomChannelCli, cli_intercom_rx, bridge);
    ruvo_record_create(RECORD_CLI_INTERCOM, bridge);
    ruvo_event_loop_run(bridge->event_loop);
    return 0;
}
