/* The BLE service thread: one API request in flight at a time, completed here within its bound;
 * frames from the co-processor arrive through a one-frame mailbox. */

#include "ble.h"

#include <intercom.h>
#include <power.h>
#include <ruvo_hal_device_info.h>

#include "core/api_lock.h"
#include "core/check.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/thread.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Carries short commands to a co-processor and keeps four services' values initialised there. A
// caller parks its request in ble_send_message; the event loop sends it, and the matching response
// or the answer timer releases the caller. Received frames pass from the intercom callback through
// the mailbox to the same loop, which splits them into request answers and service frames. A
// GetStatus answer queues initialisation for services that are not ready. Battery changes take a
// separate path: a power callback wakes a thread that notifies under the battery service's lock,
// the lock that also guards service frames and initialisation.
#define TAG          "BLE"
#define TAG_SERVICE  "BleServiceBase"

// Separate bits of one event word, so a received frame and a new request can be pending together
// and are told apart in ble_custom_event_callback.
#define BLE_EVENT_MAILBOX (1U << 0)
#define BLE_EVENT_REQUEST (1U << 1)

#define BLE_LOCK_TIMEOUT_MS 100U
#define BLE_TX_TIMEOUT_MS   100U
#define BLE_START_DELAY_MS  100U
#define BAT_TEST_STACK      1024U
#define BAT_TEST_FLAG       (1U << 0)

namespace {

typedef enum : uint8_t {
    BleServiceInitMethodLocal = 0,
    BleServiceInitMethodRemote = 1,
} BleServiceInitMethod;

struct BleServiceObject;

// `intercom_index` is both the index sent to the co-processor and the slot in `chars`, so a
// service's indexes must run from 0 to char_count - 1. An `initial_data_size` of 0 leaves the
// capacity to be set by the first value stored.
typedef struct {
    uint8_t intercom_index;
    uint8_t initial_data_size;
    uint8_t security_permissions;
    const char* name;
} BleCharacteristicDescriptor;

typedef struct {
    BleServiceIndex index;
    uint8_t char_count;
    BleServiceInitMethod init_method;
    const BleCharacteristicDescriptor* char_descriptors;
    const char* name;
    void (*init)(Ble* ble, BleServiceObject* service);
} BleServiceDescriptor;

// Sizes keep the order data_size <= max_data_size <= BLE_SERVICE_DATA_MAX, which the frame
// builders rely on when they copy `data`.
typedef struct {
    bool modified;
    uint8_t max_data_size; /* 0: no buffer yet */
    uint8_t data_size;
    uint8_t data[BLE_SERVICE_DATA_MAX];
    const BleCharacteristicDescriptor* descriptor;
} BleCharacteristicObject;

// Must be at least the largest `char_count` in service_config; device information uses all three
// slots.
constexpr size_t kMaxChars = 3;

struct BleServiceObject {
    BleServiceState state;
    const BleServiceDescriptor* desc;
    BleCharacteristicObject chars[kMaxChars];
    RuvoMutex* service_lock;
    // Holds the largest service frame ble_frame_check lets through: 8 header bytes and 62 data
    // bytes make 70.
    uint8_t frame_buf[BLE_SERVICE_FRAME_SIZE];
    uint8_t output[BLE_SERVICE_FRAME_SIZE];
    // Counts the header too, so a built frame is never shorter than 8 bytes and 0 stays free as
    // the mark for an empty buffer.
    size_t output_size; /* 0: nothing built yet */
};

typedef struct {
    BleCommand type;
    uint8_t service_index;
} BleServiceCommand;

// Lives on the stack of the caller in ble_send_message. The service may touch it only until it
// unlocks `lock`; after that the caller's frame may be gone.
typedef struct {
    bool result;
    RuvoApiLock* lock;
    BleIntercomFrameHeader header;
} BleMessage;

} // namespace

struct Ble {
    BleServiceState state;
    RuvoMessageQueue* message_queue;
    // Taken by the intercom callback and released by the event loop once the frame is handled.
    // This hand-over between two contexts is why it is a semaphore and not a mutex.
    RuvoSemaphore* mailbox_lock;
    uint8_t mailbox[BLE_MAILBOX_SIZE];
    size_t mailbox_size;
    RuvoEventLoop* event_loop;
    Intercom* intercom;
    // Held by a caller from before its message is published until its answer is in, so
    // `current_message` never has two owners.
    RuvoSemaphore* access_semaphore;
    BleServiceObject services[BleServiceIndexCount];
    /* Set by the caller, cleared by the service: through ble_current_message /
     * ble_set_current_message. */
    BleMessage* current_message;
    RuvoEventLoopTimer* answer_timer;
    Power* power;
    // Null until the battery service is first initialised; it doubles as the mark that the power
    // subscription exists.
    RuvoThread* bat_thread;
    PowerEventType bat_event; /* under the battery service's lock */
};

namespace {

void ble_service_device_info_init_u5(Ble* ble, BleServiceObject* service);
void ble_service_battery_init(Ble* ble, BleServiceObject* service);
// Nothing to fill in: both serial characteristics keep the five zero bytes they get from the
// zeroed allocation and their initial size of 5.
void ble_service_uart_init(Ble*, BleServiceObject*) {
}

const BleCharacteristicDescriptor device_info_chars[] = {
    {0, 0, 0, "Serial Number"},
    {1, 0, 0, "Hardware Revision"},
    {2, 0, 0, "Software Revision"},
};
const BleCharacteristicDescriptor battery_chars[] = {
    {0, 1, 0, "Battery Level"},
    {1, 3, 0, "Battery Status"},
};
const BleCharacteristicDescriptor uart_chars[] = {
    {0, 5, 0, "Uart Rx"},
    {1, 5, 0, "Uart Tx"},
};
const BleCharacteristicDescriptor hm10_chars[] = {
    {0, 5, 0, "HM10 Rx"},
    {1, 5, 0, "HM10 Tx"},
};

// Rows must stand in BleServiceIndex order: ble_alloc pairs them with `services` by position,
// while the `index` field is what goes into the frame header.
const BleServiceDescriptor service_config[BleServiceIndexCount] = {
    {BleServiceIndexDeviceInfo, 3, BleServiceInitMethodRemote, device_info_chars, "Device Information",
     ble_service_device_info_init_u5},
    {BleServiceIndexBattery, 2, BleServiceInitMethodLocal, battery_chars, "Battery Service", ble_service_battery_init},
    {BleServiceIndexUart, 2, BleServiceInitMethodRemote, uart_chars, "Nordic UART", ble_service_uart_init},
    {BleServiceIndexSilabsUart, 2, BleServiceInitMethodRemote, hm10_chars, "HM10 UART", ble_service_uart_init},
};

// Stores a value, or returns false and leaves the old one in place. The first non-empty value of a
// characteristic without a buffer fixes its capacity: after a 24-byte text, 24 bytes or fewer are
// accepted later and 25 are refused. The bound of 62 also keeps the size within uint8_t.
bool ble_char_set(BleCharacteristicObject* ch, const void* value, size_t size) {
    if (ch->max_data_size == 0) {
        if (size > BLE_SERVICE_DATA_MAX)
            return false;
        ch->max_data_size = (uint8_t)size;
    }
    if (size > ch->max_data_size)
        return false;
    memcpy(ch->data, value, size);
    ch->data_size = (uint8_t)size;
    ch->modified = true;
    return true;
}

// A partly accepted frame counts as a failure, since the size taken by the link must equal the
// whole frame.
bool ble_send(Ble* ble, const uint8_t* frame, size_t size) {
    return intercom_tx(ble->intercom, IntercomChannelBle, frame, size, BLE_TX_TIMEOUT_MS) == size;
}

/* ---- services ---- */

void ble_service_lock(BleServiceObject* service) {
    ruvo_check(ruvo_mutex_acquire(service->service_lock, RuvoWaitForever) == RuvoStatusOk);
}

void ble_service_unlock(BleServiceObject* service) {
    if (ruvo_mutex_release(service->service_lock) != RuvoStatusOk)
        RUVO_LOG_W(TAG_SERVICE, "%s - service unlock failed", service->desc->name);
}

/* The ServiceInit request from every characteristic, in `output`. False when it does not fit. */
bool ble_service_build_init(BleServiceObject* service) {
    // Larger than any result: three full characteristics need 1 + 3 * (2 + 62) = 193 bytes. The
    // real limit is checked after the loop, so the warning can give the total size.
    uint8_t data[BLE_MAILBOX_SIZE];
    size_t n = 0;
    data[n++] = service->desc->char_count;
    for (uint8_t i = 0; i < service->desc->char_count; i++) {
        const BleCharacteristicObject* ch = &service->chars[i];
        if (n + 2 + ch->data_size > sizeof(data))
            return false;
        data[n++] = ch->descriptor->intercom_index;
        data[n++] = ch->data_size;
        memcpy(&data[n], ch->data, ch->data_size);
        n += ch->data_size;
    }
    // The limit holds for all characteristics together. Battery needs 1 + (2 + 1) + (2 + 3) = 9
    // bytes, a 17-byte frame. Device information spends 7 bytes on the count, indexes and sizes,
    // which leaves 55 for its three texts.
    if (n > BLE_SERVICE_DATA_MAX) {
        RUVO_LOG_W(TAG_SERVICE, "%s - init data of %u bytes does not fit", service->desc->name, (unsigned)n);
        return false;
    }
    BleIntercomFrameHeader header = {};
    header.frame_type = BleIntercomFrameTypeRequest;
    header.command = BleCommandServiceInit;
    header.service_index = service->desc->index;
    header.data_size = (uint32_t)n;
    memcpy(service->output, &header, sizeof(header));
    memcpy(service->output + sizeof(header), data, n);
    service->output_size = sizeof(header) + n;
    return true;
}

void ble_service_send_output(BleServiceObject* service, Ble* ble) {
    if (service->output_size == 0)
        return;
    if (!ble_send(ble, service->output, service->output_size))
        RUVO_LOG_W(TAG_SERVICE, "%s - frame not sent", service->desc->name);
}

// Refreshes the values before the frame is built from them. The caller holds the service lock, so
// the `init` functions must not take it themselves. The service becomes ready later, when the
// co-processor's response arrives.
void ble_service_target_init(Ble* ble, BleServiceObject* service) {
    service->desc->init(ble, service);
    if (ble_service_build_init(service))
        ble_service_send_output(service, ble);
}

/* A frame for this service, on the service thread. */
void ble_service_process_frame(Ble* ble, BleServiceObject* service) {
    BleIntercomFrameHeader header;
    memcpy(&header, service->frame_buf, sizeof(header));
    switch (header.frame_type) {
    case BleIntercomFrameTypeRequest:
        if (header.command == BleCommandServiceInit)
            ble_service_target_init(ble, service);
        else
            ble_service_send_output(service, ble);
        break;
    case BleIntercomFrameTypeResponse:
        if (header.command == BleCommandServiceInit) {
            // This state is what the GetStatus handling looks at: a ready service is not
            // initialised again unless the co-processor reports Reset.
            service->state = BleServiceStateReady;
            RUVO_LOG_D(TAG_SERVICE, "%s - ready", service->desc->name);
        }
        break;
    default:
        /* Notifications of the co-processor are accepted and ignored. */
        break;
    }
}

void ble_service_enqueue_message(Ble* ble, BleCommand type, uint8_t index) {
    BleServiceCommand command = {type, index};
    if (ruvo_message_queue_put(ble->message_queue, &command, BLE_LOCK_TIMEOUT_MS) != RuvoStatusOk)
        RUVO_LOG_W(TAG_SERVICE, "%s - unable to enqueue for processing", service_config[index].name);
}

// Empties the queue in one call, without waiting, on the service thread. It takes the service lock
// around the work because the battery thread uses the same data.
void ble_queue_callback(void* object, void* context) {
    (void)object;
    Ble* ble = static_cast<Ble*>(context);
    BleServiceCommand command;
    while (ruvo_message_queue_get(ble->message_queue, &command, 0) == RuvoStatusOk) {
        if (command.service_index >= BleServiceIndexCount)
            continue;
        BleServiceObject* service = &ble->services[command.service_index];
        if (ruvo_mutex_acquire(service->service_lock, BLE_LOCK_TIMEOUT_MS) != RuvoStatusOk) {
            RUVO_LOG_W(TAG_SERVICE, "%s - service lock failed", service->desc->name);
            // The command is dropped, not retried here. The service has not become ready through
            // it, so the next GetStatus answer queues it again.
            continue;
        }
        if (command.type == BleCommandServiceInit)
            ble_service_target_init(ble, service);
        else if (command.type == BleCommandServiceProcessFrame)
            ble_service_process_frame(ble, service);
        ble_service_unlock(service);
    }
}

/* ---- device information ---- */

struct DeviceInfoTexts {
    std::string serial, hardware, software;
};

// Called once per key and value; keys other than these three are ignored. A key that never comes
// leaves its text empty, which is later stored as a zero-length value.
void device_info_collect(const char* key, const char* value, bool last, void* context) {
    (void)last;
    DeviceInfoTexts* texts = static_cast<DeviceInfoTexts*>(context);
    if (strcmp(key, "u5_hardware_uid") == 0)
        texts->serial = value;
    else if (strcmp(key, "u5_firmware_target") == 0)
        texts->hardware = value;
    else if (strcmp(key, "u5_firmware_commit") == 0)
        texts->software = value;
}

void ble_service_device_info_init_u5(Ble*, BleServiceObject* service) {
    DeviceInfoTexts texts;
    ruvo_hal_info_get(device_info_collect, '_', &texts);
    // The order must match device_info_chars, because position i is stored in characteristic i.
    const std::string* values[] = {&texts.serial, &texts.hardware, &texts.software};
    for (size_t i = 0; i < 3; i++) {
        if (!ble_char_set(&service->chars[i], values[i]->data(), values[i]->size()))
            RUVO_LOG_W(TAG_SERVICE, "%s - %s does not fit", service->desc->name, service->chars[i].descriptor->name);
    }
}

/* ---- battery ---- */

void battery_fill(Ble* ble, BleServiceObject* service) {
    PowerInfo info;
    power_get_info(ble->power, &info);
    const uint8_t level = info.charge;
    const uint16_t state = ble_battery_power_state(info.is_charging);
    // The 16-bit state goes out low byte first after a zero byte. While charging it is 0x04A3,
    // giving 00 A3 04; otherwise it is 0x04C1, giving 00 C1 04.
    const uint8_t status[3] = {0, (uint8_t)state, (uint8_t)(state >> 8)};
    // The sizes 1 and 3 equal the capacities set from battery_chars, so neither store can be
    // refused.
    ble_char_set(&service->chars[0], &level, 1);
    ble_char_set(&service->chars[1], status, 3);
}

// Builds its frame on the stack, leaving the stored initialisation frame in `output` untouched.
// The data is the index, the size and the value, so a level notification has 8 + 2 + 1 = 11 bytes
// and a status one 13. The caller holds the lock.
void ble_battery_notify(Ble* ble, BleServiceObject* service, uint8_t index) {
    const BleCharacteristicObject* ch = &service->chars[index];
    uint8_t frame[sizeof(BleIntercomFrameHeader) + 2 + BLE_SERVICE_DATA_MAX];
    BleIntercomFrameHeader header = {};
    header.frame_type = BleIntercomFrameTypeNotification;
    header.command = BleCommandServiceNotify;
    header.service_index = BleServiceIndexBattery;
    header.data_size = (uint32_t)(2 + ch->data_size);
    memcpy(frame, &header, sizeof(header));
    frame[sizeof(header)] = index;
    frame[sizeof(header) + 1] = ch->data_size;
    memcpy(frame + sizeof(header) + 2, ch->data, ch->data_size);
    if (!ble_send(ble, frame, sizeof(header) + 2 + ch->data_size))
        RUVO_LOG_W(TAG_SERVICE, "%s - notification not sent", service->desc->name);
}

int32_t bat_test_thread(void* context) {
    Ble* ble = static_cast<Ble*>(context);
    BleServiceObject* service = &ble->services[BleServiceIndexBattery];
    for (;;) {
        ruvo_thread_flags_wait(BAT_TEST_FLAG, RuvoFlagWaitAny, RuvoWaitForever);
        // Held across the refresh and both notifications, so level and status come from the same
        // reading and an initialisation cannot change them in between.
        ble_service_lock(service);
        if (ble->bat_event == PowerEventChargeAmountUpdate)
            battery_fill(ble, service);
        ble_battery_notify(ble, service, 0);
        ble_battery_notify(ble, service, 1);
        ble_service_unlock(service);
    }
    return 0;
}

// Notes the event type and wakes the battery thread, which does the reading and sending, so this
// callback does not wait for the link. If the lock is not free within 100 ms the event is skipped.
void ble_power_pubsub_message_callback(const void* message, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    BleServiceObject* service = &ble->services[BleServiceIndexBattery];
    if (ruvo_mutex_acquire(service->service_lock, BLE_LOCK_TIMEOUT_MS) != RuvoStatusOk) {
        RUVO_LOG_W(TAG_SERVICE, "%s - service lock failed", service->desc->name);
        return;
    }
    ble->bat_event = static_cast<const PowerEvent*>(message)->type;
    ble_service_unlock(service);
    ruvo_thread_flags_set(ruvo_thread_get_id(ble->bat_thread), BAT_TEST_FLAG);
}

void ble_service_battery_init(Ble* ble, BleServiceObject* service) {
    battery_fill(ble, service);
    /* Once: a later initialisation (after a co-processor restart) keeps the watcher. */
    if (ble->bat_thread == nullptr) {
        // The thread must exist before the subscription is made, because the callback uses
        // `bat_thread` without a null check.
        ble->bat_thread = ruvo_thread_alloc_ex("BatTest", BAT_TEST_STACK, bat_test_thread, ble);
        ruvo_thread_start(ble->bat_thread);
        ruvo_pubsub_subscribe(power_get_pubsub(ble->power), ble_power_pubsub_message_callback, ble);
    }
}

/* ---- requests and frames ---- */

/* A caller's store publishes the message it filled in; the service's load takes it whole. */
BleMessage* ble_current_message(Ble* ble) {
    return __atomic_load_n(&ble->current_message, __ATOMIC_ACQUIRE);
}

void ble_set_current_message(Ble* ble, BleMessage* message) {
    __atomic_store_n(&ble->current_message, message, __ATOMIC_RELEASE);
}

// Ends the current request from the event loop, whether it was answered, timed out or could not be
// sent. Without a request it just stops the timer.
void ble_complete(Ble* ble, bool result) {
    BleMessage* message = ble_current_message(ble);
    ruvo_event_loop_timer_stop(ble->answer_timer);
    if (message == nullptr)
        return;
    // Cleared before the caller is unlocked. The message is on that caller's stack, and the next
    // caller may publish its own as soon as this one returns.
    ble_set_current_message(ble, nullptr);
    message->result = result;
    /* From here on the message belongs to its caller again. */
    ruvo_api_lock_unlock(message->lock);
}

void ble_answer_timeout(void* context) {
    Ble* ble = static_cast<Ble*>(context);
    const BleMessage* message = ble_current_message(ble);
    if (message == nullptr)
        return;
    RUVO_LOG_W(TAG, "No answer to command %d", (int)message->header.command);
    ble_complete(ble, false);
}

// Sends the bare 8-byte header, since these commands carry no data. The answer timer starts once
// the link has taken the frame; a failed send ends the request at once.
void ble_process_request(Ble* ble) {
    BleMessage* message = ble_current_message(ble);
    if (message == nullptr)
        return;
    BleIntercomFrameHeader header = message->header;
    header.data_size = 0;
    if (!ble_send(ble, reinterpret_cast<const uint8_t*>(&header), sizeof(header))) {
        RUVO_LOG_W(TAG, "Command %d not sent", (int)header.command);
        ble_complete(ble, false);
        return;
    }
    ruvo_event_loop_timer_start(ble->answer_timer, BLE_ANSWER_TIMEOUT_MS);
}

// Accepts a response whose command equals that of the waiting request. Frames dropped here leave
// the timer running, so the request still ends with a later match or with the timeout.
void ble_handle_command_response(Ble* ble, const BleIntercomFrameHeader* header, const uint8_t* data) {
    BleMessage* message = ble_current_message(ble);
    if (header->frame_type != BleIntercomFrameTypeResponse || message == nullptr ||
        message->header.command != header->command) {
        RUVO_LOG_W(TAG, "Unexpected frame %d of command %d dropped", (int)header->frame_type, (int)header->command);
        return;
    }
    if (header->command == BleCommandGetStatus) {
        if (header->data_size < 1) {
            RUVO_LOG_W(TAG, "Status without state dropped");
            return;
        }
        /* The co-processor in Reset has no services: at the first start, and after it restarted.
         * A service whose initialisation was lost (its frame not taken by the link in time) is
         * initialised again at the next start. */
        const bool coproc_reset = (BleServiceState)data[0] == BleServiceStateReset;
        bool queued = false;
        for (uint8_t i = 0; i < BleServiceIndexCount; i++) {
            BleServiceObject* service = &ble->services[i];
            if (coproc_reset)
                service->state = BleServiceStateReset;
            // With the co-processor in Reset all four services are queued. In another state, if
            // just one serial service is not ready, only that one is.
            if (service->state != BleServiceStateReady) {
                ble_service_enqueue_message(ble, BleCommandServiceInit, i);
                queued = true;
            }
        }
        if (queued)
            ble->state = BleServiceStateInitialization;
    }
    // The caller is released while the initialisations are still queued: they run on this same
    // thread, after this handler returns.
    ble_complete(ble, true);
}

void ble_process_mailbox(Ble* ble) {
    const uint8_t* frame = ble->mailbox;
    const size_t size = ble->mailbox_size;
    BleIntercomFrameHeader header;
    const BleFrameCheck check = ble_frame_check(frame, size, &header);
    if (check != BleFrameOk) {
        RUVO_LOG_W(TAG, "Frame of %u bytes dropped (%d)", (unsigned)size, (int)check);
        return;
    }
    const uint8_t* data = frame + sizeof(header);
    // Must come before `services` is indexed: ble_frame_check does not check the service index of
    // Enable, Disable and GetStatus, so it may be out of range for them.
    if (header.command <= BleCommandGetStatus) {
        ble_handle_command_response(ble, &header, data);
        return;
    }
    BleServiceObject* service = &ble->services[header.service_index];
    if (ruvo_mutex_acquire(service->service_lock, BLE_LOCK_TIMEOUT_MS) != RuvoStatusOk) {
        RUVO_LOG_W(TAG_SERVICE, "%s - frame lock failed", service->desc->name);
        return;
    }
    // Cannot overrun `frame_buf`: the check limits service frames to 62 data bytes, although the
    // mailbox itself takes up to 503 in total.
    memcpy(service->frame_buf, frame, size);
    ble_service_process_frame(ble, service);
    ble_service_unlock(service);
}

void ble_custom_event_callback(uint32_t events, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    if (events & BLE_EVENT_MAILBOX) {
        ble_process_mailbox(ble);
        // Released after the frame has been handled, including when it was dropped; until then the
        // next frame would overwrite the one being read.
        ruvo_semaphore_release(ble->mailbox_lock);
    }
    if (events & BLE_EVENT_REQUEST)
        ble_process_request(ble);
}

// Copies the frame and leaves its checking to the event loop. The length is tested before the
// mailbox is taken, so an oversized frame does not occupy it. If the previous frame is not handled
// within 100 ms, the new one is lost.
void ble_backend_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    if (size > BLE_FRAME_MAX) {
        RUVO_LOG_W(TAG, "Frame of %u bytes dropped", (unsigned)size);
        return;
    }
    if (ruvo_semaphore_acquire(ble->mailbox_lock, BLE_LOCK_TIMEOUT_MS) != RuvoStatusOk) {
        RUVO_LOG_W(TAG, "Packet lost!");
        return;
    }
    memcpy(ble->mailbox, data, size);
    ble->mailbox_size = size;
    ruvo_event_loop_set_custom_event(ble->event_loop, BLE_EVENT_MAILBOX);
}

// Blocks until the service completes the request. It must not be called on the service thread,
// which would then wait for an answer that only it can deliver. False means busy, not sent or not
// answered in time.
bool ble_send_message(Ble* ble, BleCommand command) {
    ruvo_check(ble);
    /* The request ahead ends within its bound. */
    if (ruvo_semaphore_acquire(ble->access_semaphore, 2 * BLE_ANSWER_TIMEOUT_MS + BLE_START_DELAY_MS) !=
        RuvoStatusOk) {
        RUVO_LOG_W(TAG, "Service busy, command %d refused", (int)command);
        return false;
    }
    BleMessage message;
    memset(&message, 0, sizeof(message));
    message.header.frame_type = BleIntercomFrameTypeRequest;
    message.header.command = command;
    message.lock = ruvo_api_lock_alloc();
    // Published last, when header and lock are filled in, and before the event that makes the
    // service look for it.
    ble_set_current_message(ble, &message);
    ruvo_event_loop_set_custom_event(ble->event_loop, BLE_EVENT_REQUEST);
    ruvo_api_lock_wait_and_free(message.lock);
    ruvo_semaphore_release(ble->access_semaphore);
    return message.result;
}

void ble_service_alloc(Ble* ble, BleServiceObject* service, const BleServiceDescriptor* desc) {
    service->state = BleServiceStateReset;
    service->desc = desc;
    service->service_lock = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    for (uint8_t i = 0; i < desc->char_count; i++) {
        // Placed by intercom index, not by table position, so that the slot number and the index
        // on the wire agree.
        BleCharacteristicObject* ch = &service->chars[desc->char_descriptors[i].intercom_index];
        ch->descriptor = &desc->char_descriptors[i];
        ch->max_data_size = ch->descriptor->initial_data_size;
        ch->data_size = ch->descriptor->initial_data_size;
    }
    (void)ble;
}

Ble* ble_alloc(void) {
    Ble* ble = static_cast<Ble*>(calloc(1, sizeof(Ble)));
    ruvo_check(ble);
    ble->state = BleServiceStateReset;
    ble->event_loop = ruvo_event_loop_alloc();
    ble->mailbox_lock = ruvo_semaphore_alloc(1, 1);
    ble->access_semaphore = ruvo_semaphore_alloc(1, 1);
    // One entry per service. The service thread both fills and drains this queue, so no reader
    // could make room while it waits to put; a GetStatus answer adds at most four entries.
    ble->message_queue = ruvo_message_queue_alloc(BleServiceIndexCount, sizeof(BleServiceCommand));
    ruvo_event_loop_subscribe_message_queue(
        ble->event_loop, ble->message_queue, RuvoEventLoopEventIn, ble_queue_callback, ble
    );
    ble->answer_timer =
        ruvo_event_loop_timer_alloc(ble->event_loop, ble_answer_timeout, RuvoEventLoopTimerTypeOnce, ble);
    ruvo_event_loop_set_custom_event_callback(ble->event_loop, ble_custom_event_callback, ble);
    ble->power = static_cast<Power*>(ruvo_record_open(RECORD_POWER));
    ble->intercom = static_cast<Intercom*>(ruvo_record_open("intercom"));
    for (uint8_t i = 0; i < BleServiceIndexCount; i++)
        ble_service_alloc(ble, &ble->services[i], &service_config[i]);
    // Registered after the mailbox, event loop and services are set up, since a frame may arrive
    // from here on.
    intercom_set_rx_callback(ble->intercom, IntercomChannelBle, ble_backend_intercom_rx_callback, ble);
    // Published last, so whoever opens the record finds a complete object.
    ruvo_record_create(RECORD_BLE, ble);
    return ble;
}

} // namespace

extern "C" {

// The thread that runs this becomes the service thread: the request, frame, queue and timer
// callbacks run inside this event loop.
int32_t ble_srv(void* context) {
    (void)context;
    Ble* ble = ble_alloc();
    ruvo_event_loop_run(ble->event_loop);
    return 0;
}

// Enable is not sent when GetStatus fails. The pause gives the service initialisations queued by
// the GetStatus answer time to go out first; their results are not awaited.
bool ble_start(Ble* ble) {
    if (!ble_send_message(ble, BleCommandGetStatus))
        return false;
    ruvo_delay_ms(BLE_START_DELAY_MS);
    return ble_send_message(ble, BleCommandEnable);
}

bool ble_stop(Ble* ble) {
    return ble_send_message(ble, BleCommandDisable);
}

} // extern "C"
