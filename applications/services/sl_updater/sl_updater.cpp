/*
 * Uploads a firmware image to the co-processor through its bootloader's text dialogue on USART2,
 * or only reads the bootloader's version line. A run blocks its caller in an event loop: the
 * receive interrupt fills a stream buffer, the loop's handler moves the bytes into rx_string, and
 * a state machine looks there for the prompt it waits for and answers. During the upload the same
 * text feeds the Kermit sender, which reads the file and writes to the port through callbacks. An
 * idle timer and a total time limit end a stalled run, and the state left at the stop decides the
 * result.
 */
#include "sl_updater.h"

#include <stdlib.h>
#include <string.h>

#include <intercom.h>
#include <kermit.h>
#include <ruvo_hal_power.h>
#include <ruvo_hal_serial.h>
#include <ruvo_hal_serial_control.h>
#include <storage.h>

#include "core/check.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/stream_buffer.h"

#define TAG "SlUpdater"

#define SL_UPDATER_RX_BUFFER_SIZE      512
#define SL_UPDATER_RX_STRING_MAX       512
#define SL_UPDATER_IDLE_TIMEOUT_MS     3000
#define SL_UPDATER_CONSOLE_BAUD        115200
#define SL_UPDATER_AUTO_BAUD_TIMEOUT   13000
#define SL_UPDATER_IMAGE_TYPE_DELAY_MS 10
#define SL_UPDATER_KERMIT_TIMEOUT_S    2
/* A run that keeps receiving without getting anywhere ends at 60 s plus twice the image's line
 * time plus the install time-out. */
#define SL_UPDATER_RUN_BASE_MS 60000U

#define RECORD_INTERCOM "intercom"

// The index is the baud throttle, 0 being the fastest. The choice is the menu digit sent to the
// bootloader and does not follow the index: throttle 3 sends '5' for 115200 baud. Each index up to
// SL_UPDATER_BAUD_THROTTLE_MAX needs a filled row, because a run divides by the rate.
const SlUpdaterBaudeRate sl_updater_baudrate[SL_UPDATER_BAUD_THROTTLE_MAX + 1] = {
    {"4", 921600},
    {"3", 460800},
    {"2", 230400},
    {"5", 115200},
    {"1", 38400},
    {"0", 9600},
};

// The loop, buffers, file and Kermit sender live as long as the object, while serial_handle and
// intercom are set only during a run. The receive interrupt shares just rx_buffer and rx_dropped
// with the loop's side.
struct SlUpdater {
    RuvoEventLoop* event_loop;
    RuvoStreamBuffer* rx_buffer;
    RuvoString* rx_string;
    RuvoString* bootloader_version;
    RuvoHalSerialHandle* serial_handle;
    RuvoEventLoopTimer* idle_timer;
    Intercom* intercom;
    uint8_t install_timeout_seconds;
    bool is_stack_image;
    uint8_t baud_throttle;
    Si917BootloaderState bootloader_state;
    Si917BootloaderMode bootloader_mode;
    Storage* storage;
    File* firmware_file;
    kermit_t* kermit;
    SlUpdaterProgressCallback progress_callback;
    void* progress_callback_context;
    /* host of the run */
    bool run_active;
    /* The last run found USART2 lent out, to another update run. */
    bool port_busy;
    uint64_t firmware_size;
    uint32_t run_start_tick;
    uint32_t run_limit_ms;
    uint32_t rx_dropped; /* stepped by the receive interrupt: atomic accesses only */
};

/* Kermit operations */

static int32_t sl_updater_file_read(void* context, uint8_t* buffer, uint32_t length) {
    SlUpdater* instance = (SlUpdater*)context;
    size_t got = storage_file_read(instance->firmware_file, buffer, length);
    if (got > 0 && instance->progress_callback) {
        uint64_t position = storage_file_tell(instance->firmware_file);
        // The + 1 keeps the figure below 100 even at the end of the file: 1000 bytes read out of
        // 1000 give 100000 / 1001 = 99. The end of the upload is reported by the next phase
        // instead.
        uint8_t percentage = (uint8_t)(position * 100 / (instance->firmware_size + 1));
        instance->progress_callback(
            SL_UPDATER_PROGRESS_PHASE_UPLOADING, percentage, instance->progress_callback_context
        );
    }
    return (int32_t)got;
}

static int32_t sl_updater_comms_send(void* context, const uint8_t* data, uint32_t length) {
    SlUpdater* instance = (SlUpdater*)context;
    return (int32_t)ruvo_hal_serial_tx(
        instance->serial_handle, data, length, RUVO_HAL_SERIAL_TIMEOUT_FOREVER
    );
}

static const kermit_io_t sl_updater_kermit_io = {sl_updater_file_read, sl_updater_comms_send};

/* Receive interrupt: every waiting byte into the stream buffer, never waiting; a full buffer
 * drops the byte (the dialogue needs none of them) and counts it. */
static void sl_updater_serial_rx_callback(
    RuvoHalSerialHandle* handle, RuvoHalSerialRxEvent event, void* context
) {
    (void)event;
    SlUpdater* instance = (SlUpdater*)context;
    while (ruvo_hal_serial_rx_available(handle)) {
        uint8_t byte = ruvo_hal_serial_rx(handle);
        if (ruvo_stream_buffer_send(instance->rx_buffer, &byte, 1, 0) != 1)
            __atomic_fetch_add(&instance->rx_dropped, 1U, __ATOMIC_RELAXED);
    }
}

static void sl_updater_send_char(SlUpdater* instance, char c) {
    ruvo_hal_serial_tx(
        instance->serial_handle, (const uint8_t*)&c, 1, RUVO_HAL_SERIAL_TIMEOUT_FOREVER
    );
}

// Leaves bootloader_state alone: the inner run reads it once the loop has ended, so a step that
// knows the outcome sets the state before it calls this.
static void sl_updater_stop(SlUpdater* instance) {
    RUVO_LOG_I(TAG, "Stopping event loop, state: %d", (int)instance->bootloader_state);
    ruvo_event_loop_stop(instance->event_loop);
}

/* Seen when rx_string holds the text; the text and everything before it are consumed, what
 * follows stays for the next state. */
static bool sl_updater_check_rx_for(SlUpdater* instance, const char* text) {
    // In "xEnter 'U'ab" the prompt is found at 1 and is 9 long, so "ab" is left. Without a match
    // nothing is removed, and a prompt split over two batches is still found when its rest
    // arrives.
    size_t at = ruvo_string_search_str(instance->rx_string, text, 0);
    if (at == SIZE_MAX)
        return false;
    ruvo_string_right(instance->rx_string, at + strlen(text));
    return true;
}

/* Probe: the text from "BootLoader Version" to the first carriage return after it. False while
 * the line is not complete. */
static bool sl_update_get_version(SlUpdater* instance) {
    size_t at = ruvo_string_search_str(instance->rx_string, "BootLoader Version", 0);
    if (at == SIZE_MAX)
        return false;
    size_t cr = ruvo_string_search_char(instance->rx_string, '\r', at);
    if (cr == SIZE_MAX)
        return false;
    ruvo_string_set_n(instance->bootloader_version, instance->rx_string, at, cr - at);
    ruvo_string_right(instance->rx_string, cr);
    RUVO_LOG_I(TAG, "Probe success");
    // A probe installs nothing; it uses the install success state because the run's result is read
    // from that.
    instance->bootloader_state = Si917BootloaderStateInstallSuccess;
    return true;
}

static void sl_updater_change_baud_rate(SlUpdater* instance) {
    const SlUpdaterBaudeRate* row = &sl_updater_baudrate[instance->baud_throttle];
    sl_updater_send_char(instance, row->choice[0]);
    RUVO_LOG_I(TAG, "UART Baud Rate speed request sent: %s", row->choice);
    /* The choice leaves at the old rate before the port changes. */
    ruvo_hal_serial_tx_wait_complete(instance->serial_handle, RUVO_HAL_SERIAL_TIMEOUT_FOREVER);
    ruvo_hal_serial_set_baud_rate(instance->serial_handle, row->baudrate);
    RUVO_LOG_I(
        TAG, "Reference baud set %ld", (long)ruvo_hal_serial_get_baud_rate(instance->serial_handle)
    );
    sl_updater_send_char(instance, 'U');
    // 'U' is 0x55, whose alternating bits give the regular edges a rate measurement needs, and the
    // port looks for such a frame to fit its own rate. A failed measurement is only logged and the
    // dialogue goes on.
    if (ruvo_hal_serial_set_auto_baud_rate(
            instance->serial_handle,
            RuvoHalSerialAutoBaudRateMode0x55Frame,
            SL_UPDATER_AUTO_BAUD_TIMEOUT
        )) {
        RUVO_LOG_I(
            TAG,
            "Baud rate auto set %ld",
            (long)ruvo_hal_serial_get_baud_rate(instance->serial_handle)
        );
    } else {
        RUVO_LOG_E(TAG, "Baud rate auto set failed");
    }
}

/* One step: true when the state changed and the next one waits for a text, so it is checked
 * against what is left at once. */
static bool sl_updater_step(SlUpdater* instance, bool first) {
    // A prompt that has not arrived yet returns false and leaves the state as it is, so the same
    // case runs again with the next batch.
    switch (instance->bootloader_state) {
    case Si917BootloaderStateInit:
        if (!sl_updater_check_rx_for(instance, "Enter 'U'"))
            return false;
        sl_updater_send_char(instance, 'U');
        RUVO_LOG_I(TAG, "Leader sent: %c", 'U');
        instance->bootloader_state = Si917BootloaderStateBoot;
        return true;
    case Si917BootloaderStateBoot:
        // The version is looked for before the menu text, because a match on the menu text throws
        // away everything before it, the version line included.
        if (instance->bootloader_mode == Si917BootloaderModeProbe && sl_update_get_version(instance))
            return true;
        if (!sl_updater_check_rx_for(instance, "Change UART Baud Rate\r\n"))
            return false;
        sl_updater_send_char(instance, 'b');
        RUVO_LOG_I(TAG, "UART Baud Rate change request sent: %c", 'b');
        instance->bootloader_state = Si917BootloaderStateChangeBaudRate;
        return true;
    case Si917BootloaderStateChangeBaudRate:
        if (!sl_updater_check_rx_for(instance, "5 115200\r\n"))
            return false;
        sl_updater_change_baud_rate(instance);
        instance->bootloader_state = Si917BootloaderStateChangeBaudRateNewLeader;
        /* It sends on every batch: the next one starts it. */
        return false;
    case Si917BootloaderStateChangeBaudRateNewLeader:
        // The first flag is true once per batch, so a single 'U' goes out for each batch of
        // received bytes until the confirmation is found.
        if (!first)
            return false;
        sl_updater_send_char(instance, 'U');
        RUVO_LOG_I(TAG, "New Leader sent: %c", 'U');
        if (!sl_updater_check_rx_for(instance, "Baud Rate was updated successfully!"))
            return false;
        RUVO_LOG_I(
            TAG, "BL baud rate set to %ld",
            (long)sl_updater_baudrate[instance->baud_throttle].baudrate
        );
        instance->bootloader_state = Si917BootloaderStateSetImageType;
        return true;
    case Si917BootloaderStateSetImageType: {
        if (!sl_updater_check_rx_for(instance, "Enter Next Command"))
            return false;
        ruvo_delay_ms(SL_UPDATER_IMAGE_TYPE_DELAY_MS);
        // The two kinds of image differ in the menu character, the slot and the prompts waited
        // for. Three states read is_stack_image, so it must not change during a run.
        char type = instance->is_stack_image ? 'B' : '4';
        sl_updater_send_char(instance, type);
        RUVO_LOG_I(TAG, "Image type set to: %c", type);
        instance->bootloader_state = Si917BootloaderStateSetImageSlot;
        return true;
    }
    case Si917BootloaderStateSetImageSlot: {
        const char* prompt = instance->is_stack_image ? "Enter Wireless Image No(0-f)"
                                                      : "Enter M4 Image No(1-f)";
        if (!sl_updater_check_rx_for(instance, prompt))
            return false;
        char slot = instance->is_stack_image ? '0' : '1';
        sl_updater_send_char(instance, slot);
        RUVO_LOG_I(TAG, "Image slot set to: %c", slot);
        instance->bootloader_state = Si917BootloaderStateKermitInit;
        return true;
    }
    case Si917BootloaderStateKermitInit: {
        const char* prompt = instance->is_stack_image ? "Send NWP firmware(*.rps) "
                                                      : "Send MCU firmware(*.rps)";
        if (!sl_updater_check_rx_for(instance, prompt))
            return false;
        RUVO_LOG_W(TAG, "Kermit init");
        instance->bootloader_state = Si917BootloaderStateKermitSend;
        if (!kermit_start(instance->kermit, SL_UPDATER_KERMIT_TIMEOUT_S)) {
            RUVO_LOG_E(TAG, "Kermit error");
            sl_updater_stop(instance);
            return false;
        }
        return true;
    }
    case Si917BootloaderStateKermitSend: {
        size_t size = ruvo_string_size(instance->rx_string);
        if (size == 0)
            return false;
        size_t consumed = 0;
        bool ok = kermit_feed_serial_data_until_done(
            instance->kermit,
            (const uint8_t*)ruvo_string_get_cstr(instance->rx_string),
            size,
            &consumed
        );
        // Bytes that Kermit did not take stay in rx_string. While the transfer is active they are
        // offered again with the next batch; after its end they may already be the start of the
        // install report.
        ruvo_string_right(instance->rx_string, consumed);
        if (!ok) {
            RUVO_LOG_E(TAG, "Kermit error");
            sl_updater_stop(instance);
            return false;
        }
        if (kermit_is_active(instance->kermit))
            return false;
        RUVO_LOG_I(TAG, "Kermit upload complete");
        if (instance->progress_callback) {
            instance->progress_callback(
                SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL, 0, instance->progress_callback_context
            );
        }
        instance->bootloader_state = Si917BootloaderStateWaitInstall;
        return true;
    }
    case Si917BootloaderStateWaitInstall:
        if (sl_updater_check_rx_for(instance, "Upgradation Successful")) {
            RUVO_LOG_W(TAG, "Install success");
            instance->bootloader_state = Si917BootloaderStateInstallSuccess;
            sl_updater_stop(instance);
        } else if (sl_updater_check_rx_for(instance, "Upgradation Failed")) {
            RUVO_LOG_E(TAG, "Install failed");
            instance->bootloader_state = Si917BootloaderStateInstallFail;
            sl_updater_stop(instance);
        }
        return false;
    case Si917BootloaderStateInstallSuccess:
    case Si917BootloaderStateInstallFail:
        // A probe gets here in the middle of a batch, when the first flag is already false, so the
        // loop is stopped by the next batch or by the idle timer. The result is success either
        // way.
        if (first)
            sl_updater_stop(instance);
        return false;
    default:
        RUVO_LOG_E(TAG, "Invalid state: %d", (int)instance->bootloader_state);
        sl_updater_stop(instance);
        return false;
    }
}

static bool sl_updater_run_expired(SlUpdater* instance) {
    // The unsigned difference stays right when the tick counter wraps: a start of 0xFFFFFFF0 and a
    // present value of 0x10 give 0x20, which is 32 ticks.
    return ruvo_get_tick() - instance->run_start_tick >= ruvo_ms_to_ticks(instance->run_limit_ms);
}

// Runs as many states as the text on hand allows, so several prompts that arrive together are
// answered without waiting for more bytes.
static void sl_updater_handle_rx(SlUpdater* instance) {
    bool first = true;
    while (sl_updater_step(instance, first))
        first = false;
}

static void sl_updater_rx_handler(void* object, void* context) {
    (void)object;
    SlUpdater* instance = (SlUpdater*)context;
    ruvo_event_loop_timer_restart(instance->idle_timer);
    uint8_t chunk[64];
    size_t n;
    while ((n = ruvo_stream_buffer_receive(instance->rx_buffer, chunk, sizeof(chunk), 0)) > 0) {
        for (size_t i = 0; i < n; i++)
            ruvo_string_push_back(instance->rx_string, (char)chunk[i]);
    }
    /* Only the latest text can still hold what a state waits for. */
    size_t size = ruvo_string_size(instance->rx_string);
    // The index is where the kept text starts: of 600 characters the first 600 - 512 = 88 are
    // dropped and the latest 512 stay.
    if (size > SL_UPDATER_RX_STRING_MAX)
        ruvo_string_right(instance->rx_string, size - SL_UPDATER_RX_STRING_MAX);
    if (sl_updater_run_expired(instance)) {
        RUVO_LOG_W(TAG, "Watchdog expired");
        sl_updater_stop(instance);
        return;
    }
    sl_updater_handle_rx(instance);
}

static void sl_update_idle_timer_callback(void* context) {
    SlUpdater* instance = (SlUpdater*)context;
    uint32_t install_ms = (uint32_t)instance->install_timeout_seconds * 1000U;
    // The first silence of 3000 ms during the install does not end the run: the timer is started
    // again with the install time. This happens once, since the interval then equals install_ms.
    // With 30 s the next expiry comes after 30000 ms and stops the loop; with 3 s the interval
    // matches from the start and the first expiry already stops it.
    if (instance->bootloader_state == Si917BootloaderStateWaitInstall &&
        ruvo_event_loop_timer_get_interval(instance->idle_timer) != install_ms &&
        !sl_updater_run_expired(instance)) {
        ruvo_event_loop_timer_start(instance->idle_timer, install_ms);
        RUVO_LOG_I(TAG, "Setting install timeout to %d seconds", (int)instance->install_timeout_seconds);
        return;
    }
    RUVO_LOG_W(TAG, "Watchdog expired");
    sl_updater_stop(instance);
}

SlUpdater* sl_updater_alloc(void) {
    RUVO_LOG_I(TAG, "Starting");
    SlUpdater* instance = (SlUpdater*)calloc(1, sizeof(SlUpdater));
    ruvo_check(instance);
    instance->event_loop = ruvo_event_loop_alloc();
    instance->rx_buffer = ruvo_stream_buffer_alloc(SL_UPDATER_RX_BUFFER_SIZE, 1);
    instance->rx_string = ruvo_string_alloc();
    // A probe gets no install time from its caller, so on a fresh object this one second goes into
    // its time limit.
    instance->install_timeout_seconds = 1;
    instance->kermit = kermit_alloc(&sl_updater_kermit_io, instance);
    instance->storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    instance->firmware_file = storage_file_alloc(instance->storage);
    instance->idle_timer = ruvo_event_loop_timer_alloc(
        instance->event_loop, sl_update_idle_timer_callback, RuvoEventLoopTimerTypePeriodic,
        instance
    );
    ruvo_event_loop_subscribe_stream_buffer(
        instance->event_loop, instance->rx_buffer, RuvoEventLoopEventIn, sl_updater_rx_handler,
        instance
    );
    return instance;
}

void sl_updater_free(SlUpdater* instance) {
    ruvo_check(instance);
    ruvo_check(!instance->run_active);
    // The buffer is taken off the loop and the timer freed before the loop itself goes, since both
    // are tied to it.
    ruvo_event_loop_unsubscribe(instance->event_loop, instance->rx_buffer);
    ruvo_event_loop_timer_free(instance->idle_timer);
    storage_file_free(instance->firmware_file);
    ruvo_record_close(RECORD_STORAGE);
    kermit_free(instance->kermit);
    ruvo_string_free(instance->rx_string);
    ruvo_stream_buffer_free(instance->rx_buffer);
    ruvo_event_loop_free(instance->event_loop);
    free(instance);
    RUVO_LOG_I(TAG, "Stopped");
}

void sl_updater_set_progress_callback(
    SlUpdater* instance, SlUpdaterProgressCallback callback, void* context
) {
    ruvo_check(instance);
    instance->progress_callback = callback;
    instance->progress_callback_context = context;
}

// Expects the port to be taken and firmware_size to be set. Blocks until a handler stops the loop,
// then gives the port back; the firmware file stays with the caller.
static bool sl_update_inner_run(SlUpdater* instance, uint8_t baud_throttle, Si917BootloaderMode mode) {
    instance->run_active = true;
    instance->baud_throttle = baud_throttle;
    kermit_reset_state(instance->kermit);
    // Text and bytes left from an earlier run would be searched too, and an old prompt or success
    // report could move the new run on.
    ruvo_string_reset(instance->rx_string);
    uint8_t stale[32];
    while (ruvo_stream_buffer_receive(instance->rx_buffer, stale, sizeof(stale), 0) > 0) {
    }
    __atomic_store_n(&instance->rx_dropped, 0U, __ATOMIC_RELAXED);
    uint32_t baud = sl_updater_baudrate[baud_throttle].baudrate;
    // Each byte takes ten bits on the line: start, eight data and stop. An image of 1843200 bytes
    // at 921600 baud takes 18432000000 / 921600 = 20000 ms, so with an install time of 30 s the
    // limit is 60000 + 40000 + 30000 = 130000 ms. That product does not fit in 32 bits, hence the
    // 64-bit size.
    uint64_t line_ms = instance->firmware_size * 10U * 1000U / baud;
    instance->run_limit_ms = SL_UPDATER_RUN_BASE_MS + (uint32_t)(2 * line_ms) +
                             (uint32_t)instance->install_timeout_seconds * 1000U;
    instance->run_start_tick = ruvo_get_tick();
    // Started before the loop runs, so a co-processor that never answers ends the run after 3000
    // ms with the state still at Init, which counts as a failure.
    ruvo_event_loop_timer_start(instance->idle_timer, SL_UPDATER_IDLE_TIMEOUT_MS);
    instance->bootloader_mode = mode;
    instance->bootloader_state = Si917BootloaderStateInit;

    instance->intercom = (Intercom*)ruvo_record_open(RECORD_INTERCOM);
    intercom_error_handling_disable(instance->intercom);

    ruvo_check(instance->serial_handle);
    ruvo_hal_serial_init(instance->serial_handle, SL_UPDATER_CONSOLE_BAUD);
    ruvo_hal_serial_set_callback(
        instance->serial_handle, NULL, sl_updater_serial_rx_callback, instance
    );
    // Reception has to be running before the reset below, otherwise the first bytes the
    // co-processor sends after it would be lost.
    ruvo_hal_serial_async_rx_start(instance->serial_handle, false);

    ruvo_hal_power_reset_917(true);
    sl_updater_send_char(instance, 0x00);

    ruvo_event_loop_run(instance->event_loop);

    bool result = instance->bootloader_state == Si917BootloaderStateInstallSuccess;
    ruvo_event_loop_timer_stop(instance->idle_timer);
    const uint32_t dropped = __atomic_load_n(&instance->rx_dropped, __ATOMIC_RELAXED);
    if (dropped)
        RUVO_LOG_W(TAG, "Dropped %lu received bytes", (unsigned long)dropped);
    ruvo_hal_power_reset_917(false);
    intercom_error_handling_enable(instance->intercom);
    ruvo_record_close(RECORD_INTERCOM);
    instance->intercom = NULL;
    // Reception stops and the callback is cleared before the port is released, so the interrupt no
    // longer uses this object once another owner has the port.
    ruvo_hal_serial_async_rx_stop(instance->serial_handle);
    ruvo_hal_serial_set_callback(instance->serial_handle, NULL, NULL, NULL);
    ruvo_hal_serial_control_release(instance->serial_handle);
    instance->serial_handle = NULL;
    instance->run_active = false;
    return result;
}

/* Takes USART2 before anything else of a run: while another run holds it, this one touches
 * neither the co-processor nor the link, and ends at once. */
static bool sl_updater_take_port(SlUpdater* instance) {
    instance->serial_handle = ruvo_hal_serial_control_acquire(RuvoHalSerialIdUsart2);
    instance->port_busy = instance->serial_handle == NULL;
    if (instance->port_busy)
        RUVO_LOG_E(TAG, "Co-processor update already running");
    return !instance->port_busy;
}

// Tells, after a run or probe returned false, whether the port was the reason. The answer holds
// until the next run or probe tries to take the port.
bool sl_updater_port_was_busy(SlUpdater* instance) {
    ruvo_check(instance);
    return instance->port_busy;
}

bool sl_updater_run(
    SlUpdater* instance,
    const char* firmware_path,
    bool is_stack_image,
    uint8_t install_timeout_seconds,
    uint8_t baud_throttle
) {
    ruvo_check(instance && firmware_path);
    ruvo_check(!instance->run_active);
    ruvo_check(baud_throttle <= SL_UPDATER_BAUD_THROTTLE_MAX);
    instance->is_stack_image = is_stack_image;
    instance->install_timeout_seconds = install_timeout_seconds;
    if (!sl_updater_take_port(instance))
        return false;
    if (!storage_file_open(instance->firmware_file, firmware_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        storage_file_close(instance->firmware_file);
        // The inner run, which otherwise releases the port, is not reached on this path. Without
        // the release here, later runs would find the port taken.
        ruvo_hal_serial_control_release(instance->serial_handle);
        instance->serial_handle = NULL;
        RUVO_LOG_E(TAG, "Failed to open firmware file");
        return false;
    }
    instance->firmware_size = storage_file_size(instance->firmware_file);
    bool result = sl_update_inner_run(instance, baud_throttle, Si917BootloaderModeDefault);
    storage_file_close(instance->firmware_file);
    return result;
}

bool sl_update_probe(SlUpdater* instance, uint8_t baud_throttle, RuvoString* version) {
    ruvo_check(instance && version);
    ruvo_check(!instance->run_active);
    ruvo_check(baud_throttle <= SL_UPDATER_BAUD_THROTTLE_MAX);
    if (!sl_updater_take_port(instance))
        return false;
    instance->bootloader_version = version;
    // No image is sent, so the limit contains no line time: on a fresh object it is 60000 + 0 +
    // 1000 = 61000 ms.
    instance->firmware_size = 0;
    bool result = sl_update_inner_run(instance, baud_throttle, Si917BootloaderModeProbe);
    // The string belongs to the caller, who may free it after the return, so no pointer to it is
    // kept.
    instance->bootloader_version = NULL;
    return result;
}
