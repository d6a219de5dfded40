/*
 * Streams datagrams of a fixed pattern from a worker thread to one host on the local network,
 * while the event loop shows the addresses and waits for Back. The entry function fills the
 * payload, sets up the screen, asks the Wi-Fi service once for its state and starts the worker
 * only if the link is up. The worker shares the application structure and polls its atomic stop
 * flag, so the structure must outlive the thread: the flag is set, the thread joined, and only
 * then are the widgets and the structure freed.
 */
#include "wifi_adaptive_test.h"

#include <debug_app.h>
#include <modules/image.h>
#include <modules/label.h>
#include <network.h>
#include <wifi.h>

#include <kernel.h>
#include <log.h>
#include <record.h>
#include <thread.h>

#include <atomic>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

#define WIFI_ADAPTIVE_TEST_TAG   "WifiAdaptiveTest"
#define WIFI_ADAPTIVE_TEST_IMAGE "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin"

enum {
    // A bit, not a sequence number: the callback tests it with a mask, so another event would need
    // a bit of its own.
    WifiAdaptiveTestCustomEventExit = 1,
};

/* lwIP's errno for an interface's refusal (ERR_IF). */
#define WIFI_ADAPTIVE_TEST_LINK_BUSY (-1)

typedef struct {
    // Stays null when the link was not up; the shutdown tests it before joining.
    RuvoThread* worker_thread;
    DebugApp base; /* event loop and gui */
    Label* label;
    uint8_t send_buf[WIFI_ADAPTIVE_TEST_PAYLOAD_SIZE];
    WifiIpv4 local_addr;
    WifiIpv4 remote_addr;
    // Set by the event loop's thread and read by the worker, hence atomic.
    std::atomic<bool> stop_worker;
    Image* image_front;
} WifiAdaptiveTest;

// The value wraps after 254: index 254 holds 254, index 255 holds 0, and the last byte of the
// 977-byte payload, index 976, holds 976 - 3 * 255 = 211.
void wifi_adaptive_test_fill(uint8_t* buffer, size_t size) {
    for (size_t i = 0; i < size; i++)
        buffer[i] = (uint8_t)(i % 255);
}

static int32_t wifi_adaptive_test_worker(void* context) {
    WifiAdaptiveTest* app = (WifiAdaptiveTest*)context;
    RUVO_LOG_I(WIFI_ADAPTIVE_TEST_TAG, "Worker started");
    ruvo_record_open(RECORD_NETWORK);
    // The socket calls below run on this thread, so the set-up is made here and undone here; a
    // failed socket still reaches both closing calls.
    network_init_current_thread();
    const int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        RUVO_LOG_E(WIFI_ADAPTIVE_TEST_TAG, "Failed to create socket: %s", strerror(errno));
    } else {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        // The port is converted to network byte order. The address is copied as it is, since its
        // bytes already lie in dotted order.
        to.sin_port = lwip_htons(WIFI_ADAPTIVE_TEST_PORT);
        to.sin_addr.s_addr = app->remote_addr.addr;
        while (!app->stop_worker) {
            const ssize_t sent = lwip_sendto(
                fd, app->send_buf, sizeof(app->send_buf), 0, (struct sockaddr*)&to, sizeof(to)
            );
            if (sent >= 0)
                continue;
            /* Out of buffers: the stack takes more once it has sent some. The Wi-Fi link
             * answers a full transmit queue with the interface error, which the stack reports
             * as errno -1. */
            if (errno == ENOBUFS || errno == ENOMEM || errno == WIFI_ADAPTIVE_TEST_LINK_BUSY) {
                // Gives the stack a tick to drain instead of spinning. The loop then tests the
                // stop flag again, so a full queue does not hold up the exit.
                ruvo_delay_tick(1);
                continue;
            }
            RUVO_LOG_E(WIFI_ADAPTIVE_TEST_TAG, "UDP tx error: %s", strerror(errno));
            // Another error ends only the worker; the screen stays until Back and the later join
            // finds a finished thread.
            break;
        }
        lwip_close(fd);
    }
    network_deinit_current_thread();
    ruvo_record_close(RECORD_NETWORK);
    RUVO_LOG_I(WIFI_ADAPTIVE_TEST_TAG, "Worker stopped");
    return 0;
}

/* GUI thread. */
static bool wifi_adaptive_test_input_callback(const InputEvent* event, void* context) {
    WifiAdaptiveTest* app = (WifiAdaptiveTest*)context;
    if (!debug_app_is_input(event, InputKeyBack, InputTypeShort))
        return false;
    // Only posts the event; the flag and the loop are handled in the event callback.
    ruvo_event_loop_set_custom_event(app->base.event_loop, WifiAdaptiveTestCustomEventExit);
    return true;
}

static void wifi_adaptive_test_event_callback(uint32_t events, void* context) {
    WifiAdaptiveTest* app = (WifiAdaptiveTest*)context;
    if (events & WifiAdaptiveTestCustomEventExit) {
        app->stop_worker = true;
        ruvo_event_loop_stop(app->base.event_loop);
    }
}

static void wifi_adaptive_test_build(void* context) {
    WifiAdaptiveTest* app = (WifiAdaptiveTest*)context;
    app->image_front = image_alloc(debug_app_get_root(&app->base, GuiDisplayIdFront));
    image_set_source(app->image_front, WIFI_ADAPTIVE_TEST_IMAGE);
    widget_set_align(image_get_base(app->image_front), AlignCenter);
    app->label = label_alloc(debug_app_get_root(&app->base, GuiDisplayIdBack));
    widget_set_align(label_get_base(app->label), AlignCenter);
    label_set_text(app->label, "Waiting for Wifi ...");
}

static void wifi_adaptive_test_teardown(void* context) {
    WifiAdaptiveTest* app = (WifiAdaptiveTest*)context;
    label_free(app->label);
    image_free(app->image_front);
}

/* Asks the Wi-Fi service; starts the worker when the link is up. */
static void wifi_adaptive_test_start(WifiAdaptiveTest* app) {
    Wifi* wifi = (Wifi*)ruvo_record_open(RECORD_WIFI);
    WifiInfo info;
    memset(&info, 0, sizeof(info));
    const WifiStatus status = wifi_get_info(wifi, &info);
    ruvo_record_close(RECORD_WIFI);
    gui_lock(app->base.gui);
    if (status != WifiStatusOk) {
        label_set_text_fmt(app->label, "Wifi error: %d", (int)status);
    } else if (info.state != WifiStateUp) {
        label_set_text(app->label, "Please connect to AP\nand restart the app");
    } else {
        app->local_addr = info.ip_config.ip4.address;
        app->remote_addr = app->local_addr;
        app->remote_addr.bytes[3] = WIFI_ADAPTIVE_TEST_TARGET_HOST;
        const uint8_t* l = app->local_addr.bytes;
        const uint8_t* r = app->remote_addr.bytes;
        label_set_text_fmt(
            app->label,
            "Device address:\n%hhu.%hhu.%hhu.%hhu\n\nTarget address:\n%hhu.%hhu.%hhu.%hhu",
            l[0], l[1], l[2], l[3], r[0], r[1], r[2], r[3]
        );
    }
    gui_unlock(app->base.gui);
    // The worker reads remote_addr without a lock, so it starts only after the address is
    // complete.
    if (status == WifiStatusOk && info.state == WifiStateUp) {
        app->worker_thread = ruvo_thread_alloc_ex(
            "WifiAdaptiveTestWorker", 4096, wifi_adaptive_test_worker, app
        );
        ruvo_thread_start(app->worker_thread);
    }
}

int32_t wifi_adaptive_test_app(void* args) {
    (void)args;
    // The parentheses zero the structure, which gives the null worker_thread and the false
    // stop_worker relied on below.
    WifiAdaptiveTest* app = new WifiAdaptiveTest();
    wifi_adaptive_test_fill(app->send_buf, sizeof(app->send_buf));
    debug_app_init(
        &app->base, WIFI_ADAPTIVE_TEST_TAG, wifi_adaptive_test_input_callback, wifi_adaptive_test_build, app
    );
    ruvo_event_loop_set_custom_event_callback(app->base.event_loop, wifi_adaptive_test_event_callback, app);
    // Needs the label and the gui, so it comes after debug_app_init.
    wifi_adaptive_test_start(app);

    debug_app_run(&app->base);

    /* The loader's Exit stops the loop without the event: the worker must stop all the same. */
    app->stop_worker = true;
    if (app->worker_thread) {
        // The worker uses send_buf and the flag until it returns, so the join precedes the
        // teardown and the delete.
        ruvo_thread_join(app->worker_thread);
        ruvo_thread_free(app->worker_thread);
    }
    debug_app_deinit(&app->base, wifi_adaptive_test_teardown, app);
    delete app;
    return 0;
}
