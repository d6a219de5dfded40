/* The Matter service thread: frames from the co-processor through a small queue, API requests
 * through a one-slot queue; it alone owns the stored state and sends frames. */

#include "matter.h"

#include <intercom.h>

#include "core/api_lock.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/record.h"

#include <cstdlib>
#include <cstring>

// Runs one event loop over two queues. The intercom callback copies incoming frames into the
// first; public calls put a pointer to a request into the second and sleep on its lock until the
// loop has answered. Both handlers run on the loop's thread, so device_state needs no mutex.
// Events are published from that same thread, so a subscriber that makes a synchronous request
// from its callback would wait for itself.
#define TAG "MatterSrv"

#define MATTER_FRAME_QUEUE_SIZE 4
#define MATTER_TX_TIMEOUT_MS    100U
/* A request waits for its turn at most this long; the service answers each at once. */
#define MATTER_REQUEST_TIMEOUT_MS 10000U

typedef enum : uint8_t {
    MatterApiRequestTypeGetState = 0,
    MatterApiRequestTypeSetState = 1,
    MatterApiRequestTypeReset = 2,
} MatterApiRequestType;

// Lives on the caller's stack and carries the answer back in state. GetState picks its entry by
// device, SetState by state.device, and Reset uses neither.
typedef struct {
    RuvoApiLock* lock;
    MatterApiRequestType type;
    MatterVirtualDevice device;
    MatterVirtualDeviceState state;
} MatterApiRequest;

struct MatterSrv {
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* frame_queue;
    RuvoMessageQueue* request_queue;
    RuvoPubSub* pubsub;
    MatterVirtualDeviceState device_state[MatterVirtualDeviceMAX];
    Intercom* intercom;
};

namespace {

// A send that fails or falls short is only logged: the caller is not told, and a state already
// stored stays stored.
void matter_send_frame(Matter* matter, const MatterIntercomFrame* frame) {
    const size_t sent = intercom_tx(
        matter->intercom, IntercomChannelMatter, reinterpret_cast<const uint8_t*>(frame), sizeof(*frame),
        MATTER_TX_TIMEOUT_MS
    );
    if (sent != sizeof(*frame))
        RUVO_LOG_W(TAG, "Frame of type %d not sent", (int)frame->type);
}

void matter_handle_frame(void* object, void* context) {
    (void)object;
    Matter* matter = static_cast<Matter*>(context);
    uint8_t raw[sizeof(MatterIntercomFrame)];
    // Drains the queue without waiting, so the loop gets back to requests as soon as no frame is
    // left.
    while (ruvo_message_queue_get(matter->frame_queue, raw, 0) == RuvoStatusOk) {
        MatterIntercomFrame frame;
        // Has to pass before the state is stored, because the device byte from the wire becomes an
        // array index below.
        const char* refused = matter_frame_check(raw, sizeof(raw), &frame);
        if (refused != nullptr) {
            RUVO_LOG_W(TAG, "Frame %02x %02x %02x dropped (%s)", raw[0], raw[1], raw[2], refused);
            continue;
        }
        matter->device_state[frame.state.device] = frame.state;
        MatterEvent event = {};
        event.type = MatterEventTypeStateUpdate;
        event.update.new_state = frame.state;
        ruvo_pubsub_publish(matter->pubsub, &event);
    }
}

void matter_handle_api_request(void* object, void* context) {
    (void)object;
    Matter* matter = static_cast<Matter*>(context);
    MatterApiRequest* request = nullptr;
    while (ruvo_message_queue_get(matter->request_queue, &request, 0) == RuvoStatusOk) {
        switch (request->type) {
        case MatterApiRequestTypeGetState:
            request->state = matter->device_state[request->device];
            break;
        case MatterApiRequestTypeSetState: {
            // Stored at once, without waiting for the co-processor to confirm. No event is
            // published here; subscribers hear of a change only through an Update frame.
            matter->device_state[request->state.device] = request->state;
            MatterIntercomFrame frame = {MatterIntercomFrameTypeRequest, request->state};
            matter_send_frame(matter, &frame);
            break;
        }
        case MatterApiRequestTypeReset: {
            // Frames have a fixed size of 3 bytes, so the device and value only fill the space.
            // The stored state is left as it is.
            MatterIntercomFrame frame = {MatterIntercomFrameTypeReset, {MatterVirtualDeviceSwitch1, 0}};
            matter_send_frame(matter, &frame);
            break;
        }
        }
        // The last use of the request: once unlocked, the caller may return and its stack frame
        // with the request is gone.
        ruvo_api_lock_unlock(request->lock);
    }
}

void matter_forward_frame_to_thread(const uint8_t* data, size_t size, void* context) {
    Matter* matter = static_cast<Matter*>(context);
    // The queue takes items of exactly this size and the put is given no length, so a shorter
    // frame would be read past its end.
    if (size != sizeof(MatterIntercomFrame)) {
        RUVO_LOG_W(TAG, "Frame of %u bytes dropped (size)", (unsigned)size);
        return;
    }
    // A timeout of 0 keeps the intercom's receive path from waiting on this service; a fifth frame
    // arriving while four are queued is dropped.
    if (ruvo_message_queue_put(matter->frame_queue, data, 0) != RuvoStatusOk)
        RUVO_LOG_W(TAG, "Frame queue full, frame dropped");
}

// The timeout covers only the wait for the queue's single slot. Once the pointer is queued the
// wait has no limit, since the service may write to the request until it unlocks it. A refused
// request was never seen by the service, so its lock is freed here.
bool matter_synchronous_request(Matter* matter, MatterApiRequest* request) {
    ruvo_check(matter);
    request->lock = ruvo_api_lock_alloc();
    MatterApiRequest* pointer = request;
    if (ruvo_message_queue_put(matter->request_queue, &pointer, MATTER_REQUEST_TIMEOUT_MS) != RuvoStatusOk) {
        RUVO_LOG_W(TAG, "Service busy, request %d refused", (int)request->type);
        ruvo_api_lock_free(request->lock);
        return false;
    }
    ruvo_api_lock_wait_and_free(request->lock);
    return true;
}

// The order matters: queues and hub exist before the intercom can deliver a frame, and the record
// is created last, so whoever opens it finds a complete service. Until the first Update or set,
// each device counts as off.
Matter* matter_srv_alloc(void) {
    Matter* matter = static_cast<Matter*>(calloc(1, sizeof(Matter)));
    ruvo_check(matter);
    matter->event_loop = ruvo_event_loop_alloc();
    matter->frame_queue = ruvo_message_queue_alloc(MATTER_FRAME_QUEUE_SIZE, sizeof(MatterIntercomFrame));
    matter->request_queue = ruvo_message_queue_alloc(1, sizeof(MatterApiRequest*));
    ruvo_event_loop_subscribe_message_queue(
        matter->event_loop, matter->frame_queue, RuvoEventLoopEventIn, matter_handle_frame, matter
    );
    ruvo_event_loop_subscribe_message_queue(
        matter->event_loop, matter->request_queue, RuvoEventLoopEventIn, matter_handle_api_request, matter
    );
    matter->pubsub = ruvo_pubsub_alloc();
    for (uint8_t i = 0; i < MatterVirtualDeviceMAX; i++)
        matter->device_state[i] = {(MatterVirtualDevice)i, 0};
    matter->intercom = static_cast<Intercom*>(ruvo_record_open("intercom"));
    intercom_set_rx_callback(matter->intercom, IntercomChannelMatter, matter_forward_frame_to_thread, matter);
    ruvo_record_create(RECORD_MATTER, matter);
    return matter;
}

} // namespace

extern "C" {

int32_t matter_srv(void* context) {
    (void)context;
    Matter* matter = matter_srv_alloc();
    ruvo_event_loop_run(matter->event_loop);
    return 0;
}

MatterVirtualDeviceState matter_get_state(Matter* matter, MatterVirtualDevice device) {
    // Checked on the caller's side, since the service uses the device as an index without a
    // further check.
    ruvo_check(device < MatterVirtualDeviceMAX);
    MatterApiRequest request = {};
    request.type = MatterApiRequestTypeGetState;
    request.device = device;
    // What the caller gets when the request is refused because the service stayed busy: the
    // device, shown as off.
    request.state = {device, 0};
    matter_synchronous_request(matter, &request);
    return request.state;
}

void matter_set_state(Matter* matter, MatterVirtualDeviceState state) {
    ruvo_check(state.device < MatterVirtualDeviceMAX);
    MatterApiRequest request = {};
    request.type = MatterApiRequestTypeSetState;
    request.state = state;
    matter_synchronous_request(matter, &request);
}

void matter_factory_reset(Matter* matter) {
    MatterApiRequest request = {};
    request.type = MatterApiRequestTypeReset;
    matter_synchronous_request(matter, &request);
}

// Needs no request: the pointer is set before the record exists and does not change afterwards.
RuvoPubSub* matter_get_pubsub(Matter* matter) {
    ruvo_check(matter);
    return matter->pubsub;
}

} // extern "C"
