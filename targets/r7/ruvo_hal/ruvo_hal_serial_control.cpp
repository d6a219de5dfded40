/*
 * Lends each serial port to one borrower at a time and keeps the log on its configured port while
 * that port is free. A request is a message built on the caller's stack: the caller queues it and
 * sleeps on its API lock until the control thread has run the handler chosen by the message type.
 * After init, the port states and the log settings are changed only on that thread, so they need
 * no lock of their own. ruvo_hal_serial_control_init must come first: acquire and release stop the
 * system without it, while the logging setter just returns.
 */
#include "ruvo_hal_serial_control.h"

#include <api_lock.h>
#include <check.h>
#include <log.h>
#include <message_queue.h>
#include <thread.h>

#include <stdlib.h>

#define SERIAL_CONTROL_THREAD_NAME  "SerialControlDriver"
#define SERIAL_CONTROL_STACK_SIZE   512
// Up to eight requests can wait; a further put blocks until the thread takes one, because requests
// are queued with no time limit.
#define SERIAL_CONTROL_QUEUE_LENGTH 8
#define SERIAL_LOG_BAUD_MIN         9600U
#define SERIAL_LOG_BAUD_MAX         4000000U

// The values index serial_control_handlers, so both orders must match: IsBusy is 3 and selects the
// fourth entry.
typedef enum : uint8_t {
    RuvoHalSerialControlMessageTypeStop = 0,
    RuvoHalSerialControlMessageTypeAcquire = 1,
    RuvoHalSerialControlMessageTypeRelease = 2,
    RuvoHalSerialControlMessageTypeIsBusy = 3,
    RuvoHalSerialControlMessageTypeLogging = 4,
} RuvoHalSerialControlMessageType;

// The input and output pointers refer to the requester's stack. They stay valid because the
// requester waits on api_lock until the handler has finished.
typedef struct {
    RuvoHalSerialControlMessageType type;
    RuvoApiLock* api_lock;
    void* input;
    void* output;
} RuvoHalSerialControlMessage;

typedef struct {
    RuvoHalSerialId id;
    uint32_t baud_rate;
} RuvoHalSerialControlMessageInputLogging;

typedef struct {
    RuvoHalSerialHandle handles[RuvoHalSerialIdMax];
    RuvoMessageQueue* queue;
    RuvoThread* thread;
    // RuvoHalSerialIdMax stands for no log port. No handle carries that id, so a release never
    // matches it.
    RuvoHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    RuvoLogHandler log_handler;
    // The port the log uses right now. It is null while the configured port is lent out, although
    // log_config_serial_id still names that port.
    RuvoHalSerialHandle* log_serial;
} RuvoHalSerialControl;

static RuvoHalSerialControl* serial_control;

static void serial_control_log_write(const uint8_t* data, size_t size, void* context) {
    if (size == 0)
        return;
    ruvo_hal_serial_tx((RuvoHalSerialHandle*)context, data, size, RUVO_HAL_SERIAL_TIMEOUT_FOREVER);
}

static void serial_control_log_detach(RuvoHalSerialControl* control) {
    if (!control->log_serial)
        return;
    // The handler goes first, so that new log output is not sent to a port already deinitialised.
    ruvo_log_remove_handler(control->log_handler);
    ruvo_hal_serial_deinit(control->log_serial);
    control->log_serial = NULL;
}

static void serial_control_log_attach(RuvoHalSerialControl* control, RuvoHalSerialHandle* handle) {
    // This must precede the writes to log_handler, because removal passes the stored callback and
    // context. It also lets the same port be set up again when only the baud rate changes.
    serial_control_log_detach(control);
    ruvo_hal_serial_init(handle, control->log_config_serial_baud_rate);
    control->log_handler.callback = serial_control_log_write;
    control->log_handler.context = handle;
    ruvo_log_add_handler(control->log_handler);
    control->log_serial = handle;
}

/* ---- handlers, on the control thread; false ends the thread ---- */

static bool serial_control_stop(RuvoHalSerialControl* control, RuvoHalSerialControlMessage* m) {
    (void)control;
    (void)m;
    return false;
}

static bool
serial_control_acquire_handler(RuvoHalSerialControl* control, RuvoHalSerialControlMessage* m) {
    const RuvoHalSerialId id = *(const RuvoHalSerialId*)m->input;
    RuvoHalSerialHandle** output = (RuvoHalSerialHandle**)m->output;
    /* Not a port: nothing to lend. */
    if (id >= RuvoHalSerialIdMax) {
        *output = NULL;
        return true;
    }
    RuvoHalSerialHandle* handle = &control->handles[id];
    if (handle->in_use) {
        *output = NULL;
        return true;
    }
    // The log gives way to the borrower, who receives the port deinitialised and has to initialise
    // it.
    if (control->log_serial == handle)
        serial_control_log_detach(control);
    handle->in_use = true;
    *output = handle;
    return true;
}

static bool
serial_control_release_handler(RuvoHalSerialControl* control, RuvoHalSerialControlMessage* m) {
    RuvoHalSerialHandle* handle = *(RuvoHalSerialHandle**)m->input;
    // A null pointer, or one outside the handles array, stops the system before in_use is read
    // through it.
    ruvo_check(
        handle && handle >= &control->handles[0] && handle < &control->handles[RuvoHalSerialIdMax]
    );
    if (!handle->in_use)
        ruvo_crash("Serial: handle is not in use");
    // The borrower's setup is undone first; attach then initialises the port afresh at the log's
    // baud rate.
    ruvo_hal_serial_deinit(handle);
    handle->in_use = false;
    if (handle->id == control->log_config_serial_id)
        serial_control_log_attach(control, handle);
    return true;
}

// The range test comes first, so an id past the table reads as not busy without indexing it. A
// port that carries only the log is not busy either, since in_use is set by acquire alone.
static bool serial_control_is_busy(RuvoHalSerialControl* control, RuvoHalSerialControlMessage* m) {
    const RuvoHalSerialId id = *(const RuvoHalSerialId*)m->input;
    *(bool*)m->output = id < RuvoHalSerialIdMax && control->handles[id].in_use;
    return true;
}

static bool serial_control_logging(RuvoHalSerialControl* control, RuvoHalSerialControlMessage* m) {
    const RuvoHalSerialControlMessageInputLogging* in =
        (const RuvoHalSerialControlMessageInputLogging*)m->input;
    // The settings are kept even when the port is lent out. With the log on one port, choosing a
    // second that is lent detaches the log at once, and the release of the second attaches it
    // there.
    control->log_config_serial_id = in->id;
    control->log_config_serial_baud_rate = in->baud_rate;
    if (in->id < RuvoHalSerialIdMax && !control->handles[in->id].in_use)
        serial_control_log_attach(control, &control->handles[in->id]);
    else
        serial_control_log_detach(control);
    return true;
}

typedef bool (*SerialControlHandler)(RuvoHalSerialControl*, RuvoHalSerialControlMessage*);

static const SerialControlHandler serial_control_handlers[] = {
    serial_control_stop,
    serial_control_acquire_handler,
    serial_control_release_handler,
    serial_control_is_busy,
    serial_control_logging,
};

#define SERIAL_CONTROL_HANDLER_COUNT \
    (sizeof(serial_control_handlers) / sizeof(serial_control_handlers[0]))

static bool serial_control_handle(RuvoHalSerialControl* control, RuvoHalSerialControlMessage* m) {
    if (m->type >= SERIAL_CONTROL_HANDLER_COUNT)
        ruvo_crash("Serial control: invalid message type");
    const bool go_on = serial_control_handlers[m->type](control, m);
    // The unlock comes last: once the requester wakes, it frees the lock, and its input and output
    // may go out of scope.
    ruvo_api_lock_unlock(m->api_lock);
    return go_on;
}

static int32_t serial_control_thread(void* context) {
    RuvoHalSerialControl* control = (RuvoHalSerialControl*)context;
    RuvoHalSerialControlMessage message;
    for (;;) {
        ruvo_check(
            ruvo_message_queue_get(control->queue, &message, RuvoWaitForever) == RuvoStatusOk
        );
        if (!serial_control_handle(control, &message))
            break;
    }
    /* Stop: what was queued before it is still answered. */
    while (ruvo_message_queue_get(control->queue, &message, 0) == RuvoStatusOk)
        serial_control_handle(control, &message);
    return 0;
}

// Returns only after the handler has run, which is why callers may pass addresses of locals and
// parameters. It must not be called from a handler, as the control thread would then wait for
// itself.
static void
serial_control_request(RuvoHalSerialControlMessageType type, void* input, void* output) {
    RuvoHalSerialControlMessage message = {
        .type = type,
        .api_lock = ruvo_api_lock_alloc(),
        .input = input,
        .output = output,
    };
    ruvo_check(
        ruvo_message_queue_put(serial_control->queue, &message, RuvoWaitForever) == RuvoStatusOk
    );
    ruvo_api_lock_wait_and_free(message.api_lock);
}

void ruvo_hal_serial_control_init(void) {
    ruvo_check(serial_control == NULL);
    RuvoHalSerialControl* control = (RuvoHalSerialControl*)calloc(1, sizeof(*control));
    for (uint8_t i = 0; i < RuvoHalSerialIdMax; i++)
        control->handles[i].id = (RuvoHalSerialId)i;
    // The zero left by calloc would name the first port, so "no log port" has to be set
    // explicitly.
    control->log_config_serial_id = RuvoHalSerialIdMax;
    control->queue =
        ruvo_message_queue_alloc(SERIAL_CONTROL_QUEUE_LENGTH, sizeof(RuvoHalSerialControlMessage));
    control->thread = ruvo_thread_alloc_ex(
        SERIAL_CONTROL_THREAD_NAME, SERIAL_CONTROL_STACK_SIZE, serial_control_thread, control
    );
    ruvo_thread_set_priority(control->thread, RuvoThreadPriorityHighest);
    // Set once the queue and the thread object exist, so a non-null pointer means that requests
    // can be queued.
    serial_control = control;
    ruvo_thread_start(control->thread);
}

RuvoHalSerialHandle* ruvo_hal_serial_control_acquire(RuvoHalSerialId serial_id) {
    ruvo_check(serial_control);
    RuvoHalSerialHandle* handle = NULL;
    serial_control_request(RuvoHalSerialControlMessageTypeAcquire, &serial_id, &handle);
    return handle;
}

void ruvo_hal_serial_control_release(RuvoHalSerialHandle* handle) {
    ruvo_check(serial_control);
    serial_control_request(RuvoHalSerialControlMessageTypeRelease, &handle, NULL);
}

void ruvo_hal_serial_control_set_logging_config(RuvoHalSerialId serial_id, uint32_t baud_rate) {
    // Both checks run before the early return, so a bad argument stops the system even before
    // init. The baud rate must be in range even when the id is RuvoHalSerialIdMax.
    ruvo_check(serial_id <= RuvoHalSerialIdMax);
    ruvo_check(baud_rate >= SERIAL_LOG_BAUD_MIN && baud_rate <= SERIAL_LOG_BAUD_MAX);
    if (!serial_control)
        return;
    RuvoHalSerialControlMessageInputLogging input = {.id = serial_id, .baud_rate = baud_rate};
    serial_control_request(RuvoHalSerialControlMessageTypeLogging, &input, NULL);
}
