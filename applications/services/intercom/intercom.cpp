#include "intercom.h"
#include "intercom_sync.h"

#include <check.h>
#include <event_loop.h>
#include <event_loop_timer.h>
#include <kernel.h>
#include <log.h>
#include <mutex.h>
#include <record.h>
#include <semaphore.h>
#include <thread.h>

#include <ruvo_hal_gpio.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_serial.h>
#include <ruvo_hal_serial_control.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TAG "IntercomSrv"

#define INTERCOM_BAUD_RATE          11250000U
#define INTERCOM_RX_STACK_SIZE      2048U
#define INTERCOM_TX_TIMEOUT_MS      1000U
#define INTERCOM_SYNC_RETRY_MS      500U
#define INTERCOM_SYNC_SETTLE_MS     100U
#define INTERCOM_ERROR_REPEAT_MS    5000U
#define INTERCOM_DUMP_BYTES_PER_ROW 32U

static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "frame layout");

typedef enum {
    IntercomCustomEventSyncRequested = 1,
    IntercomCustomEventFrameSent = 2,
    IntercomCustomEventDataAvailable = 4,
} IntercomCustomEvent;

typedef enum {
    IntercomThreadFlagFrameReceived = 1,
    IntercomThreadFlagSyncStarted = 2,
    IntercomThreadFlagSyncFinished = 4,
} IntercomThreadFlag;

#define INTERCOM_THREAD_FLAGS_ALL                                      \
    (IntercomThreadFlagFrameReceived | IntercomThreadFlagSyncStarted | \
     IntercomThreadFlagSyncFinished)

typedef struct {
    IntercomRxCallback rx_callback;
    void* callback_context;
} IntercomChannelData;

struct Intercom {
    RuvoThread* rx_thread;
    RuvoSemaphore* sync_semaphore;
    RuvoEventLoop* event_loop;
    RuvoSemaphore* tx_semaphore;
    RuvoEventLoopTimer* tx_timer;
    RuvoHalSerialHandle* serial;
    RuvoPubSub* pubsub;
    bool is_initial_sync_done; /* service thread only */
    /* Set by other services (the co-processor updater), read by the receive and service
     * threads: atomic accesses only. The count of disables tells a sync attempt whether
     * error handling was off at any time while it ran. */
    bool error_handling_disabled;
    uint32_t error_handling_disables;
    /* A request from the co-processor while a requested sync ran (it restarted meanwhile). */
    bool sync_request_seen;
    IntercomChannelData channels[IntercomChannelMax];
    /* Held by the receive thread while it runs a channel's callback, so a removal from another
     * thread returns only once that call has. */
    RuvoMutex* callback_mutex;
    IntercomFrame tx_frame;
    IntercomFrame rx_frame;
    /* Service thread only: a request that came while a frame held the token waits for its
     * FrameSent; the token stays with the service after a failed sync that did not give up. */
    bool sync_deferred;
    bool token_held;
};

/* ---- errors ---- */

static const char* intercom_error_text(IntercomError error) {
    switch (error) {
    case IntercomErrorSync:
        return "Externally requested sync failed";
    case IntercomErrorFraming:
        return "Corrupted frame received";
    case IntercomErrorTransmit:
        return "Other side has died";
    default:
        return "Unknown error";
    }
}

static void intercom_dump_frame(const IntercomFrame* frame) {
    /* Header, 1019 bytes of three characters, a line end per 32 of them, the check. */
    const size_t capacity = 64 + INTERCOM_FRAME_DATA_SIZE * 3 +
                            (INTERCOM_FRAME_DATA_SIZE / INTERCOM_DUMP_BYTES_PER_ROW) * 2 + 32;
    char* text = (char*)malloc(capacity);
    ruvo_check(text);
    size_t at = (size_t)snprintf(
        text,
        capacity,
        "chan : %hhu\r\nsize : %hu\r\ndata : \r\n",
        frame->channel,
        (unsigned short)frame->data_size
    );
    for (size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++) {
        if (i != 0 && i % INTERCOM_DUMP_BYTES_PER_ROW == 0) {
            text[at++] = '\r';
            text[at++] = '\n';
        }
        at += (size_t)snprintf(text + at, capacity - at, "%02X ", frame->data[i]);
    }
    at += (size_t
    )snprintf(text + at, capacity - at, "\r\ncheck: 0x%04X", (unsigned)(uint16_t)frame->check);
    ruvo_log_tx((const uint8_t*)text, at);
    free(text);
}

[[noreturn]] static void intercom_unrecoverable_error(Intercom* intercom, IntercomError error) {
    if (error == IntercomErrorFraming)
        intercom_dump_frame(&intercom->rx_frame);
    IntercomEvent event = {IntercomEventTypeError, intercom_error_text(error)};
    for (;;) {
        ruvo_pubsub_publish(intercom->pubsub, &event);
        RUVO_LOG_E(TAG, "%s", event.message);
        ruvo_delay_tick(ruvo_ms_to_ticks(INTERCOM_ERROR_REPEAT_MS));
    }
}

/* Returns only while error handling is disabled. */
static void intercom_error_handler(Intercom* intercom, IntercomError error) {
    if (__atomic_load_n(&intercom->error_handling_disabled, __ATOMIC_ACQUIRE)) {
        RUVO_LOG_E(TAG, "Intercom error in disabled state: %d", (int)error);
        return;
    }
    intercom_unrecoverable_error(intercom, error);
}

/* ---- interrupts ---- */

static void intercom_serial_tx_callback(
    RuvoHalSerialHandle* handle, RuvoHalSerialTxEvent event, void* context
) {
    (void)handle;
    Intercom* intercom = (Intercom*)context;
    if (event & RuvoHalSerialTxEventComplete)
        ruvo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventFrameSent);
}

static void intercom_serial_rx_callback(
    RuvoHalSerialHandle* handle, RuvoHalSerialRxEvent event, void* context
) {
    (void)handle;
    Intercom* intercom = (Intercom*)context;
    if (event & RuvoHalSerialRxEventData)
        ruvo_thread_flags_set(intercom->rx_thread, IntercomThreadFlagFrameReceived);
}

/* Each arming serves one request. */
static void intercom_sync_request_callback(void* context) {
    Intercom* intercom = (Intercom*)context;
    ruvo_hal_gpio_remove_int_callback(&gpio_917_irq);
    ruvo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventSyncRequested);
}

static void intercom_arm_request_line(Intercom* intercom, void (*callback)(void* context)) {
    ruvo_hal_gpio_remove_int_callback(&gpio_917_irq);
    ruvo_hal_gpio_init(&gpio_917_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    ruvo_hal_gpio_add_int_callback(&gpio_917_irq, callback, intercom);
}

static void intercom_arm_sync_request(Intercom* intercom) {
    intercom_arm_request_line(intercom, intercom_sync_request_callback);
}

static void intercom_sync_request_seen_callback(void* context) {
    Intercom* intercom = (Intercom*)context;
    ruvo_hal_gpio_remove_int_callback(&gpio_917_irq);
    __atomic_store_n(&intercom->sync_request_seen, true, __ATOMIC_RELEASE);
}

/* While a requested sync runs, a request only is noted: a co-processor that restarts during the
 * attempt asks once, and a failed attempt is then followed by another instead of waiting for a
 * request that already came. */
static void intercom_watch_sync_request(Intercom* intercom) {
    __atomic_store_n(&intercom->sync_request_seen, false, __ATOMIC_RELEASE);
    intercom_arm_request_line(intercom, intercom_sync_request_seen_callback);
}

/* ---- receive thread ---- */

static void intercom_rx_dma_start(Intercom* intercom) {
    ruvo_hal_serial_dma_rx_start(
        intercom->serial, (uint8_t*)&intercom->rx_frame, sizeof(intercom->rx_frame)
    );
}

static int32_t intercom_rx_thread(void* context) {
    Intercom* intercom = (Intercom*)context;
    /* Between SyncStarted and SyncFinished the port belongs to the sync procedure: a frame that
     * completed just before the stop is still delivered, but reception is not restarted. */
    bool syncing = false;
    for (;;) {
        const uint32_t flags =
            ruvo_thread_flags_wait(INTERCOM_THREAD_FLAGS_ALL, RuvoFlagWaitAny, RuvoWaitForever);
        ruvo_check((flags & RuvoFlagError) == 0);

        if (flags & IntercomThreadFlagFrameReceived) {
            IntercomFrame* frame = &intercom->rx_frame;
            if (intercom_frame_is_valid(frame)) {
                if (frame->channel < IntercomChannelMax) {
                    const IntercomChannelData* slot = &intercom->channels[frame->channel];
                    ruvo_check(
                        ruvo_mutex_acquire(intercom->callback_mutex, RuvoWaitForever) ==
                        RuvoStatusOk
                    );
                    RUVO_CRITICAL_ENTER();
                    IntercomRxCallback callback = slot->rx_callback;
                    void* callback_context = slot->callback_context;
                    RUVO_CRITICAL_EXIT();
                    if (callback)
                        callback(frame->data, frame->data_size, callback_context);
                    ruvo_check(ruvo_mutex_release(intercom->callback_mutex) == RuvoStatusOk);
                }
            } else {
                intercom_error_handler(intercom, IntercomErrorFraming);
            }
            if (!syncing)
                intercom_rx_dma_start(intercom);
        }
        if (flags & IntercomThreadFlagSyncStarted) {
            syncing = true;
            ruvo_hal_serial_dma_rx_stop(intercom->serial);
            ruvo_check(ruvo_semaphore_release(intercom->sync_semaphore) == RuvoStatusOk);
        }
        if (flags & IntercomThreadFlagSyncFinished) {
            syncing = false;
            intercom_rx_dma_start(intercom);
            ruvo_check(ruvo_semaphore_release(intercom->sync_semaphore) == RuvoStatusOk);
        }
    }
}

/* ---- sync ---- */

static void intercom_rx_thread_handshake(Intercom* intercom, uint32_t flag) {
    ruvo_thread_flags_set(intercom->rx_thread, flag);
    ruvo_check(ruvo_semaphore_acquire(intercom->sync_semaphore, RuvoWaitForever) == RuvoStatusOk);
}

static bool intercom_try_sync(Intercom* intercom) {
    if (!intercom->token_held) {
        const RuvoStatus status = ruvo_semaphore_acquire(intercom->tx_semaphore, 0);
        if (intercom->is_initial_sync_done) {
            /* No frame may be in flight: requests wait for FrameSent. */
            ruvo_check(status == RuvoStatusOk);
            intercom->token_held = true;
        } else {
            /* Before the first sync no token exists. */
            ruvo_check(status == RuvoStatusErrorResource);
        }
    }

    const bool requested = intercom->is_initial_sync_done;
    const bool handling_off_at_start =
        __atomic_load_n(&intercom->error_handling_disabled, __ATOMIC_ACQUIRE);
    const uint32_t disables_at_start =
        __atomic_load_n(&intercom->error_handling_disables, __ATOMIC_ACQUIRE);
    if (requested)
        intercom_watch_sync_request(intercom);

    intercom_rx_thread_handshake(intercom, IntercomThreadFlagSyncStarted);

    const bool success = intercom_sync_serial(intercom->serial);
    if (success) {
        intercom_arm_sync_request(intercom);
        ruvo_hal_serial_clear(intercom->serial, RuvoHalSerialDirectionTxRx);
        intercom->is_initial_sync_done = true;
        ruvo_delay_tick(ruvo_ms_to_ticks(INTERCOM_SYNC_SETTLE_MS));
        intercom->token_held = false;
        ruvo_check(ruvo_semaphore_release(intercom->tx_semaphore) == RuvoStatusOk);
    } else if (requested) {
        /* An attempt during which error handling was off at any time may have met the
         * co-processor's restart (the updater switches handling on again right after it):
         * its failure is one of the disabled state, whatever the state now. */
        const bool handling_was_off =
            handling_off_at_start ||
            __atomic_load_n(&intercom->error_handling_disables, __ATOMIC_ACQUIRE) !=
                disables_at_start;
        if (handling_was_off)
            RUVO_LOG_E(TAG, "Intercom error in disabled state: %d", (int)IntercomErrorSync);
        else
            intercom_error_handler(intercom, IntercomErrorSync);
        /* Error handling is off: the service keeps the token, so nothing is sent, and listens
         * for the co-processor's next request; one that came during the attempt is served now. */
        intercom_arm_sync_request(intercom);
        if (__atomic_load_n(&intercom->sync_request_seen, __ATOMIC_ACQUIRE))
            ruvo_event_loop_set_custom_event(intercom->event_loop, IntercomCustomEventSyncRequested);
    }

    intercom_rx_thread_handshake(intercom, IntercomThreadFlagSyncFinished);
    return success;
}

/* ---- service thread ---- */

static void intercom_tx_timer_callback(void* context) {
    Intercom* intercom = (Intercom*)context;
    intercom_error_handler(intercom, IntercomErrorTransmit);
}

static void intercom_custom_event_callback(uint32_t events, void* context) {
    Intercom* intercom = (Intercom*)context;
    if (events & IntercomCustomEventSyncRequested) {
        if (intercom->token_held ||
            ruvo_semaphore_acquire(intercom->tx_semaphore, 0) == RuvoStatusOk) {
            intercom->token_held = true;
            intercom_try_sync(intercom);
        } else {
            /* A frame is queued or in flight: sync once it has left. */
            intercom->sync_deferred = true;
        }
    }
    if (events & IntercomCustomEventFrameSent) {
        ruvo_event_loop_timer_stop(intercom->tx_timer);
        if (intercom->sync_deferred) {
            intercom->sync_deferred = false;
            intercom->token_held = true;
            intercom_try_sync(intercom);
        } else {
            ruvo_check(ruvo_semaphore_release(intercom->tx_semaphore) == RuvoStatusOk);
        }
    }
    if (events & IntercomCustomEventDataAvailable) {
        ruvo_event_loop_timer_start(intercom->tx_timer, INTERCOM_TX_TIMEOUT_MS);
        ruvo_hal_serial_dma_tx(
            intercom->serial, (const uint8_t*)&intercom->tx_frame, sizeof(intercom->tx_frame)
        );
    }
}

static Intercom* intercom_alloc(void) {
    Intercom* intercom = (Intercom*)calloc(1, sizeof(Intercom));
    ruvo_check(intercom);
    intercom->callback_mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    intercom->rx_thread = ruvo_thread_alloc_service(
        "IntercomRxSrv", INTERCOM_RX_STACK_SIZE, intercom_rx_thread, intercom
    );
    intercom->sync_semaphore = ruvo_semaphore_alloc(1, 0);
    intercom->event_loop = ruvo_event_loop_alloc();
    intercom->tx_semaphore = ruvo_semaphore_alloc(1, 0);
    intercom->tx_timer = ruvo_event_loop_timer_alloc(
        intercom->event_loop, intercom_tx_timer_callback, RuvoEventLoopTimerTypeOnce, intercom
    );
    intercom->serial = ruvo_hal_serial_control_acquire(RuvoHalSerialIdUsart1);
    ruvo_check(intercom->serial);
    intercom->pubsub = ruvo_pubsub_alloc();
    __atomic_store_n(&intercom->error_handling_disabled, false, __ATOMIC_RELEASE);
    ruvo_event_loop_set_custom_event_callback(
        intercom->event_loop, intercom_custom_event_callback, intercom
    );

    ruvo_hal_serial_init(intercom->serial, INTERCOM_BAUD_RATE);
    ruvo_hal_serial_set_hw_flow_control(intercom->serial, RuvoHalSerialHwFlowControlRtsCts);
    ruvo_hal_serial_set_callback(
        intercom->serial, intercom_serial_tx_callback, intercom_serial_rx_callback, intercom
    );
    ruvo_thread_start(intercom->rx_thread);
    ruvo_record_create("intercom", intercom);

    for (;;) {
        intercom_sync_request(&gpio_917_irq);
        if (intercom_try_sync(intercom))
            break;
        RUVO_LOG_E(TAG, "Initial sync failed, retrying in %ld ms", (long)INTERCOM_SYNC_RETRY_MS);
        ruvo_delay_tick(ruvo_ms_to_ticks(INTERCOM_SYNC_RETRY_MS));
    }
    return intercom;
}

int32_t intercom_srv(void* arg) {
    (void)arg;
    Intercom* intercom = intercom_alloc();
    ruvo_event_loop_run(intercom->event_loop);
    ruvo_crash_fatal();
}

/* ---- API ---- */

size_t intercom_tx(
    Intercom* instance, uint8_t channel, const uint8_t* data, size_t data_size, uint32_t timeout
) {
    ruvo_check(instance);
    ruvo_check(data);
    ruvo_check(data_size > 0);
    const uint32_t start = ruvo_get_tick();
    uint32_t remaining = timeout;
    size_t queued = 0;
    for (;;) {
        if (ruvo_semaphore_acquire(instance->tx_semaphore, remaining) != RuvoStatusOk)
            return queued;
        const size_t chunk = data_size - queued < INTERCOM_FRAME_DATA_SIZE
                                 ? data_size - queued
                                 : INTERCOM_FRAME_DATA_SIZE;
        IntercomFrame* frame = &instance->tx_frame;
        memcpy(frame->data, data + queued, chunk);
        frame->data_size = (uint16_t)chunk;
        frame->channel = channel;
        frame->check = intercom_frame_compute_check(frame);
        ruvo_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventDataAvailable);
        queued += chunk;
        if (queued == data_size)
            return data_size;
        if (timeout != RuvoWaitForever) {
            const uint32_t elapsed = ruvo_get_tick() - start;
            if (elapsed >= timeout)
                return queued;
            remaining = timeout - elapsed;
        }
    }
}

void intercom_set_rx_callback(
    Intercom* instance, uint8_t channel, IntercomRxCallback callback, void* context
) {
    ruvo_check(instance);
    ruvo_check(channel < IntercomChannelMax);
    /* The receive thread reads the pair as one; from any other thread the swap also waits for a
     * running callback to return, so its context may be freed once this returns. */
    const bool from_rx_thread = ruvo_thread_get_current() == instance->rx_thread;
    if (!from_rx_thread)
        ruvo_check(ruvo_mutex_acquire(instance->callback_mutex, RuvoWaitForever) == RuvoStatusOk);
    RUVO_CRITICAL_ENTER();
    instance->channels[channel].rx_callback = callback;
    instance->channels[channel].callback_context = context;
    RUVO_CRITICAL_EXIT();
    if (!from_rx_thread)
        ruvo_check(ruvo_mutex_release(instance->callback_mutex) == RuvoStatusOk);
}

void intercom_error_handling_disable(Intercom* instance) {
    ruvo_check(instance);
    __atomic_add_fetch(&instance->error_handling_disables, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&instance->error_handling_disabled, true, __ATOMIC_RELEASE);
}

void intercom_error_handling_enable(Intercom* instance) {
    ruvo_check(instance);
    __atomic_store_n(&instance->error_handling_disabled, false, __ATOMIC_RELEASE);
}

RuvoPubSub* intercom_get_pubsub(Intercom* instance) {
    ruvo_check(instance);
    return instance->pubsub;
}
