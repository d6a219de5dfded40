/*
 * Takes light commands from callers through a queue and sends them over the intercom from the
 * service's own thread. status_lights_srv builds the object and runs its event loop, which calls
 * status_lights_queue_callback while a command waits; status_lights_send_command only queues a
 * copy. As one thread takes the commands out, they are sent in queue order, and a slow link holds
 * a caller up only once all eight slots are full.
 */
#include "status_lights.h"

#include <intercom.h>

#include <core/check.h>
#include <core/event_loop.h>
#include <core/log.h>
#include <core/message_queue.h>
#include <core/record.h>

#include <stdlib.h>

#define TAG "StatusLights"

#define STATUS_LIGHTS_QUEUE_SIZE 8U
/* A link that was given up never hands the transmit token back: without a bound the thread, and
 * behind the full queue every caller, would wait for ever. */
#define STATUS_LIGHTS_SEND_TIMEOUT_MS 1000U

static_assert(sizeof(StatusLightsCommand) == 4, "the channel's payload is 4 bytes");

struct StatusLights {
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* command_queue;
    Intercom* intercom;
};

static void status_lights_queue_callback(void* object, void* context) {
    StatusLights* instance = (StatusLights*)context;
    StatusLightsCommand command;
    ruvo_check(ruvo_message_queue_get((RuvoMessageQueue*)object, &command, 0) == RuvoStatusOk);
    const size_t sent = intercom_tx(
        instance->intercom,
        IntercomChannelStatusLights,
        (const uint8_t*)&command,
        sizeof(command),
        STATUS_LIGHTS_SEND_TIMEOUT_MS
    );
    // The command has already left the queue, so a failed send drops it after the log line and the
    // next one gets its turn.
    if (sent != sizeof(command))
        RUVO_LOG_E(TAG, "Failed to send data");
}

StatusLights* status_light_alloc(void) {
    StatusLights* instance = (StatusLights*)calloc(1, sizeof(StatusLights));
    ruvo_check(instance);
    instance->event_loop = ruvo_event_loop_alloc();
    instance->command_queue =
        ruvo_message_queue_alloc(STATUS_LIGHTS_QUEUE_SIZE, sizeof(StatusLightsCommand));
    ruvo_event_loop_subscribe_message_queue(
        instance->event_loop,
        instance->command_queue,
        RuvoEventLoopEventIn,
        status_lights_queue_callback,
        instance
    );
    instance->intercom = (Intercom*)ruvo_record_open("intercom");
    // Created last, so that whoever opens the record finds the queue and the intercom already in
    // place.
    ruvo_record_create(RECORD_STATUS_LIGHTS, instance);
    return instance;
}

extern "C" int32_t status_lights_srv(void* context) {
    (void)context;
    StatusLights* instance = status_light_alloc();
    ruvo_event_loop_run(instance->event_loop);
    return 0;
}

void status_lights_send_command(StatusLights* status_lights, const StatusLightsCommand* command) {
    ruvo_check(status_lights);
    ruvo_check(command);
    ruvo_check(
        ruvo_message_queue_put(status_lights->command_queue, command, RuvoWaitForever) ==
        RuvoStatusOk
    );
}
