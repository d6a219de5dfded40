/* The SNTP service thread and its short-lived worker "SntpTimeUpdate". */

#include "sntp.h"

#include <json_config.h>
#include <mongoose.h>
#include <network.h>
#include <ruvo_hal_rtc.h>
#include <wifi.h>

#include <datetime.h>

#include "core/check.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/string.h"
#include "core/thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Keeps the real-time clock set from an SNTP server. A periodic timer on the service's event loop
// checks the Wi-Fi state and starts a worker thread, which polls the network until its connection
// is closed and sets the clock from the reply. The worker reports back through an atomic status
// and custom events, and the event loop then joins and frees it. The worker pointer is handled by
// the event loop's callbacks alone, and a non-null value blocks a second start.
#define TAG        "SntpSvc"
#define CONFIG     "/data/config.json"
#define POLL_MS    1000
#define WORKER_STACK 2048

#define SNTP_CUSTOM_EVENT_SUCCESS (1U << 0)
/* The worker has stopped: the service thread frees it. */
#define SNTP_CUSTOM_EVENT_WORKER_STOPPED (1U << 1)

namespace {

typedef enum : uint8_t {
    SntpStatusIdle = 0,
    SntpStatusSuccess = 1,
    SntpStatusError = 2,
    SntpStatusNotConnected = 3,
    SntpStatusTimeout = 4,
} SntpStatus;

// Separate bits, since one exchange can collect several: 2 | 8 = 10 means the time was set and the
// connection has closed.
typedef enum : uint8_t {
    SntpTimeUpdateStatusSuccess = 2,
    SntpTimeUpdateStatusError = 4,
    SntpTimeUpdateStatusDone = 8,
} SntpTimeUpdateStatus;

struct Sntp {
    RuvoEventLoop* event_loop;
    RuvoEventLoopTimer* timer;
    SntpStatus status; /* the worker's result, read by the service: through sntp_status */
    RuvoThread* worker;
    // Built once at service start and only read afterwards, so the worker uses it without a lock.
    RuvoString* server_url;
};

/* The server: a host name or address, optionally "udp://" and a port. */
void sntp_load_server(Sntp* sntp) {
    RuvoString* server = ruvo_string_alloc();
    JsonConfig* config = json_config_alloc();
    json_config_open(config, CONFIG);
    // An empty setting is treated like a failed read and gives the default server.
    if (json_config_read_str(config, "server", server, MG_SNTP_DEFAULT_URL) != JsonConfigStatusOk ||
        ruvo_string_empty(server)) {
        ruvo_string_set_str(server, MG_SNTP_DEFAULT_URL);
    }
    json_config_free(config);
    const char* text = ruvo_string_get_cstr(server);
    if (strstr(text, "://") == nullptr) {
        sntp->server_url = ruvo_string_alloc_printf(strchr(text, ':') ? "udp://%s" : "udp://%s:123", text);
    } else {
        sntp->server_url = ruvo_string_alloc_set_str(text);
    }
    ruvo_string_free(server);
}

SntpStatus sntp_status(Sntp* sntp) {
    // Relaxed order is enough because no other data is handed over through this value.
    return __atomic_load_n(&sntp->status, __ATOMIC_RELAXED);
}

void sntp_status_set(Sntp* sntp, SntpStatus status) {
    __atomic_store_n(&sntp->status, status, __ATOMIC_RELAXED);
}

// Stores the status before raising the event, so the service finds the result in place when it
// wakes. Other results raise no event and wait for the next timer tick.
void sntp_status_update(Sntp* sntp, SntpStatus status) {
    sntp_status_set(sntp, status);
    if (status == SntpStatusSuccess)
        ruvo_event_loop_set_custom_event(sntp->event_loop, SNTP_CUSTOM_EVENT_SUCCESS);
}

struct WorkerContext {
    Sntp* sntp;
    uint8_t flags;
};

// Runs inside mg_mgr_poll on the worker thread, and passes its outcome on only through the flags.
void sntp_time_update_callback(struct mg_connection* c, int ev, void* ev_data) {
    WorkerContext* worker = static_cast<WorkerContext*>(c->fn_data);
    if (ev == MG_EV_SNTP_TIME) {
        const int64_t ms = *static_cast<int64_t*>(ev_data);
        // Whole seconds go to the clock and the rest only to the log: 1700000000250 ms gives
        // 1700000000 and is logged as 2023-11-14 22:13:20.250.
        const uint32_t t = (uint32_t)(ms / 1000);
        // Summed in 64 bits so that an overflow stays visible to the check below. Were the offset
        // 3600, t = 4294967290 would give 4294970890, which the 32-bit cast turns into 3594, a
        // time in 1970.
        const uint64_t local = (uint64_t)t + SNTP_RTC_OFFSET_S;
        DateTime now;
        // Read before the clock is set, because the adjustment logged below is measured against
        // the old time.
        ruvo_hal_rtc_get_datetime(&now);
        DateTime set;
        datetime_timestamp_to_datetime((uint32_t)local, &set);
        /* The calendar holds 2000 to 2099 only. */
        if (local > UINT32_MAX || !datetime_validate_datetime(&set)) {
            RUVO_LOG_E(TAG, "Time out of the clock's range: %lld ms", (long long)ms);
            worker->flags |= SntpTimeUpdateStatusError;
            return;
        }
        ruvo_hal_rtc_set_datetime(&set);
        DateTime utc;
        datetime_timestamp_to_datetime(t, &utc);
        RUVO_LOG_I(
            TAG, "Exact UTC time: %04u-%02u-%02u %02u:%02u:%02u.%03d", (unsigned)utc.year, (unsigned)utc.month,
            (unsigned)utc.day, (unsigned)utc.hour, (unsigned)utc.minute, (unsigned)utc.second, (int)(ms % 1000)
        );
        const int64_t previous = (int64_t)datetime_datetime_to_timestamp(&now);
        // Both values include the RTC offset, so it cancels out; +5 means the clock was five
        // seconds behind.
        RUVO_LOG_I(TAG, "Time adjustment from RTC: %+d seconds", (int)((int64_t)local - previous));
        worker->flags |= SntpTimeUpdateStatusSuccess;
    } else if (ev == MG_EV_ERROR) {
        RUVO_LOG_W(TAG, "%s", static_cast<const char*>(ev_data));
        worker->flags |= SntpTimeUpdateStatusError;
    } else if (ev == MG_EV_CLOSE) {
        worker->flags |= SntpTimeUpdateStatusDone;
    }
}

int32_t sntp_time_update_thread_callback(void* context) {
    Sntp* sntp = static_cast<Sntp*>(context);
    RUVO_LOG_D(TAG, "Start");
    ruvo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    // Lives on this thread's stack and is passed to the connection, so it must outlast
    // mg_mgr_free, which can still deliver a close event.
    WorkerContext worker = {sntp, 0};
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    if (mg_sntp_connect(&mgr, ruvo_string_get_cstr(sntp->server_url), sntp_time_update_callback, &worker) ==
        nullptr) {
        RUVO_LOG_W(TAG, "No connection to %s", ruvo_string_get_cstr(sntp->server_url));
        // Without a connection no close event will come, so Done is set here; otherwise the loop
        // below would never end.
        worker.flags |= SntpTimeUpdateStatusError | SntpTimeUpdateStatusDone;
    }
    while ((worker.flags & SntpTimeUpdateStatusDone) == 0)
        mg_mgr_poll(&mgr, POLL_MS);
    // The manager's sockets are released before this thread gives up its network access and the
    // record.
    mg_mgr_free(&mgr);
    network_deinit_current_thread();
    ruvo_record_close(RECORD_NETWORK);
    if (worker.flags & SntpTimeUpdateStatusSuccess)
        sntp_status_update(sntp, SntpStatusSuccess);
    RUVO_LOG_D(TAG, "Stopping thread");
    return 0;
}

// Only signals the loop, which owns the worker pointer and does the join and the free.
void sntp_worker_state_callback(RuvoThread* thread, RuvoThreadState state, void* context) {
    (void)thread;
    Sntp* sntp = static_cast<Sntp*>(context);
    if (state == RuvoThreadStateStopped) {
        RUVO_LOG_D(TAG, "Stop");
        ruvo_event_loop_set_custom_event(sntp->event_loop, SNTP_CUSTOM_EVENT_WORKER_STOPPED);
    }
}

void sntp_time_update_startup(Sntp* sntp) {
    if (sntp->worker != nullptr) {
        RUVO_LOG_D(TAG, "Worker still running");
        return;
    }
    RUVO_LOG_D(TAG, "Starting thread");
    sntp->worker = ruvo_thread_alloc_ex("SntpTimeUpdate", WORKER_STACK, sntp_time_update_thread_callback, sntp);
    // The callback and its context are set before the start, so that even a very short run reports
    // its stop.
    ruvo_thread_set_state_callback(sntp->worker, sntp_worker_state_callback);
    ruvo_thread_set_state_context(sntp->worker, sntp);
    ruvo_thread_start(sntp->worker);
}

bool sntp_check_wifi_connected(void) {
    Wifi* wifi = static_cast<Wifi*>(ruvo_record_open(RECORD_WIFI));
    WifiInfo info;
    const WifiStatus status = wifi_get_info(wifi, &info);
    ruvo_record_close(RECORD_WIFI);
    if (status != WifiStatusOk) {
        RUVO_LOG_D(TAG, "Failed to get Wifi info: %d", (int)status);
        return false;
    }
    if (info.state != WifiStateUp) {
        RUVO_LOG_D(TAG, "Wifi is not connected");
        return false;
    }
    RUVO_LOG_D(TAG, "Wifi is connected");
    return true;
}

void sntp_timer_callback(void* context) {
    Sntp* sntp = static_cast<Sntp*>(context);
    const SntpStatus status = sntp_status(sntp);
    // A result still pending uses up this tick: it is cleared, and the next tick may start a new
    // attempt.
    if (status != SntpStatusIdle) {
        if (status != SntpStatusSuccess)
            RUVO_LOG_E(TAG, "SNTP time update failed with status: %d", (int)status);
        sntp_status_set(sntp, SntpStatusIdle);
        return;
    }
    if (sntp_check_wifi_connected())
        sntp_time_update_startup(sntp);
}

void sntp_custom_event_callback(uint32_t events, void* context) {
    Sntp* sntp = static_cast<Sntp*>(context);
    // Both events can arrive in one call, so each bit is tested on its own. Clearing the pointer
    // after the free is what allows the next start.
    if (events & SNTP_CUSTOM_EVENT_WORKER_STOPPED && sntp->worker != nullptr) {
        ruvo_thread_join(sntp->worker);
        ruvo_thread_free(sntp->worker);
        sntp->worker = nullptr;
    }
    if (events & SNTP_CUSTOM_EVENT_SUCCESS) {
        RUVO_LOG_I(TAG, "SNTP time update successful");
        sntp_status_set(sntp, SntpStatusIdle);
        // Restarts the timer with the period for a clock that has just been set, replacing the one
        // chosen at startup.
        ruvo_event_loop_timer_start(sntp->timer, SNTP_PERIOD_SUCCESS_MS);
    }
}

Sntp* sntp_alloc(void) {
    // Zeroed memory leaves the worker pointer null, which the start check reads as no worker
    // running.
    Sntp* sntp = static_cast<Sntp*>(calloc(1, sizeof(Sntp)));
    ruvo_check(sntp);
    sntp_status_set(sntp, SntpStatusIdle);
    sntp->event_loop = ruvo_event_loop_alloc();
    sntp_load_server(sntp);
    sntp->timer =
        ruvo_event_loop_timer_alloc(sntp->event_loop, sntp_timer_callback, RuvoEventLoopTimerTypePeriodic, sntp);
    ruvo_event_loop_timer_start(sntp->timer, SNTP_PERIOD_MS);
    ruvo_event_loop_set_custom_event_callback(sntp->event_loop, sntp_custom_event_callback, sntp);
    RUVO_LOG_I(TAG, "Service started");
    return sntp;
}

} // namespace

extern "C" int32_t sntp_srv(void* context) {
    (void)context;
    Sntp* sntp = sntp_alloc();
    // Timer ticks and custom events are handled on this thread, so their callbacks never overlap.
    ruvo_event_loop_run(sntp->event_loop);
    return 0;
}
