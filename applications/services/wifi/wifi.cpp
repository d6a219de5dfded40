/* The Wi-Fi service thread: one request in flight at a time, completed by this thread within its
 * bound (an answer, a time-out, or the DHCP wait after a join), so a caller's message is never
 * touched after its lock is set. */

#include "wifi_i.h"

#include <check.h>
#include <kernel.h>
#include <log.h>
#include <record.h>

#include <network.h>

#include <cstring>

#define TAG "WifiSrv"

// Bits of one mask: wifi_custom_event_callback may find several set in a single call and tests
// each on its own.
#define WIFI_EVENT_REQUEST  (1U << 0)
#define WIFI_EVENT_RESPONSE (1U << 1)
#define WIFI_EVENT_STARTUP_DONE (1U << 2)

// In kernel ticks, so an address is noticed up to about one period after it arrives; the
// 30000-tick DHCP bound leaves room for about 30 polls.
#define WIFI_DHCP_POLL_MS    1000U
#define WIFI_STARTUP_STACK   1536U

namespace {

void wifi_publish_state(Wifi* wifi, WifiState state) {
    ruvo_pubsub_publish(wifi->pubsub, &state);
}

void wifi_save(Wifi* wifi) {
    if (!wifi_settings_save(&wifi->settings))
        RUVO_LOG_W(TAG, "Failed to save settings");
}

/* The startup thread reads the settings until it sets this; the service changes them only after. */
bool wifi_settings_applied(Wifi* wifi) {
    // Acquire pairs with the release store at the end of wifi_startup_thread_callback: once this
    // reads true, the startup thread has finished with the settings.
    return __atomic_load_n(&wifi->settings_applied, __ATOMIC_ACQUIRE);
}

// Remembers across restarts whether the radio should come up. The guard matters during startup:
// the startup thread's own wifi_deinit passes through here, and clearing the flag then would make
// its following check of settings.enabled stop the start.
void wifi_update_enabled(Wifi* wifi, bool enabled) {
    if (!wifi_settings_applied(wifi) || wifi->settings.enabled == enabled)
        return;
    wifi->settings.enabled = enabled;
    wifi_save(wifi);
}

// Saves the network of an accepted join, but writes the file only if something differs, so joining
// the same network again costs no write. The comparison covers whole fields, including bytes
// behind a text's terminator and the padding, which is why callers need zero-filled structures.
void wifi_update_connection_params(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* config) {
    if (!wifi_settings_applied(wifi))
        return;
    bool changed = false;
    if (memcmp(&wifi->settings.credentials, credentials, sizeof(*credentials)) != 0) {
        wifi->settings.credentials = *credentials;
        changed = true;
    }
    if (memcmp(&wifi->settings.ip_config, config, sizeof(*config)) != 0) {
        wifi->settings.ip_config = *config;
        changed = true;
    }
    if (changed)
        wifi_save(wifi);
}

/* The local view: type and management from the settings, the addresses of "WL". */
void wifi_local_ip_config(Wifi* wifi, WifiIpConfig* config) {
    config->type = wifi->settings.ip_config.type;
    config->mgmt = wifi->settings.ip_config.mgmt;
    // Only ip4 is replaced; the ip6 part keeps whatever the caller had already put into the
    // structure.
    wifi_net_get_ip4(wifi, &config->ip4);
}

// The one way a request ends, on the service thread. With no request in flight it merely stops
// both timers. A path that drops current_message without coming here would leave its caller
// blocked and the access semaphore taken for good.
void wifi_complete(Wifi* wifi, WifiStatus status) {
    WifiMessage* message = wifi->current_message;
    ruvo_event_loop_timer_stop(wifi->answer_timer);
    ruvo_event_loop_timer_stop(wifi->dhcp_timer);
    wifi->dhcp_waiting = false;
    if (message == nullptr)
        return;
    // Cleared before the caller wakes, because the message lies on that caller's stack and may
    // vanish as soon as the lock is set.
    wifi->current_message = nullptr;
    message->status = status;
    RuvoApiLock* lock = message->lock;
    /* From here on the message belongs to its caller again. */
    ruvo_api_lock_unlock(lock);
    // Released by the service rather than by the caller that acquired it, and last, so the next
    // request can be submitted only after this one is fully detached.
    ruvo_semaphore_release(wifi->access_semaphore);
}

// Ends a request that was sent but not answered. An answer arriving afterwards finds no current
// message, or is dropped just before the next request goes out.
void wifi_answer_timeout(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if (wifi->current_message == nullptr)
        return;
    RUVO_LOG_W(TAG, "No answer to request %d", (int)wifi->request.type);
    wifi_complete(wifi, WifiStatusError);
}

void wifi_dhcp_poll(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    // Covers an expiry that is delivered after the request was already completed.
    if (wifi->current_message == nullptr || !wifi->dhcp_waiting) {
        ruvo_event_loop_timer_stop(wifi->dhcp_timer);
        return;
    }
    // Tested before the time limit, so an address that arrives by the last poll still counts as
    // success.
    if (wifi_net_has_address(wifi)) {
        wifi_complete(wifi, WifiStatusOk);
        return;
    }
    // Unsigned subtraction stays right when the tick counter wraps: started at 0xFFFFFF00 and now
    // at 0x00000100 gives 512 ticks.
    if (ruvo_get_tick() - wifi->dhcp_started >= WIFI_DHCP_TIMEOUT_MS) {
        /* DHCP goes on: a later lease still brings the link up. */
        RUVO_LOG_W(TAG, "No address from DHCP");
        wifi_complete(wifi, WifiStatusError);
        return;
    }
    RUVO_LOG_D(TAG, "Waiting for IP configuration...");
}

/* Drops an answer waiting in the mailbox: it came before the next request went out. */
void wifi_drop_stale_response(Wifi* wifi) {
    ruvo_check(ruvo_mutex_acquire(wifi->mailbox_mutex, RuvoWaitForever) == RuvoStatusOk);
    const bool full = wifi->mailbox_full;
    const int type = (int)wifi->mailbox.type;
    // The response event of the dropped answer may still be pending; wifi_process_response then
    // finds the mailbox empty and returns.
    wifi->mailbox_full = false;
    ruvo_check(ruvo_mutex_release(wifi->mailbox_mutex) == RuvoStatusOk);
    if (full)
        RUVO_LOG_W(TAG, "Stale response of type %d dropped", type);
}

void wifi_process_request(Wifi* wifi) {
    // Taking the pointer and leaving null in one step means a repeated request event finds nothing
    // to do.
    WifiMessage* message = wifi->submitted_message.exchange(nullptr);
    if (message == nullptr)
        return;
    wifi->request.type = message->request_type;
    // Other request types leave these two fields as the last join set them. The copy also serves
    // wifi_process_response, which applies the configuration from wifi->request once the join is
    // answered.
    if (message->request_type == WifiRequestTypeConnect) {
        wifi->request.credentials = message->connect_message.credentials;
        wifi->request.ip_config = message->connect_message.ip_config;
    }
    /* Whatever came in before this request goes out (an answer that outlived its own request's
     * bound) cannot answer it. One that comes later is taken: the protocol has no sequence number
     * that could tell a late answer from this request's own. */
    wifi_drop_stale_response(wifi);
    /* The wait for the link counts against the request's bound: at start the link may still be
     * finding its first sync. */
    const uint32_t start = ruvo_get_tick();
    // Blocks the service thread for up to WIFI_ANSWER_TIMEOUT_MS, during which no events or timers
    // are handled. An answer received meanwhile waits in the mailbox.
    const size_t sent = intercom_tx(
        wifi->intercom, IntercomChannelWifi, reinterpret_cast<const uint8_t*>(&wifi->request),
        sizeof(wifi->request), WIFI_ANSWER_TIMEOUT_MS
    );
    // Set before the result is checked, since wifi_complete needs it to wake the caller on a
    // failed send. An answer that came in during the send is handled only after this function
    // returns, so it still finds its request.
    wifi->current_message = message;
    if (sent != sizeof(wifi->request)) {
        RUVO_LOG_W(TAG, "Failed to send request %d", (int)wifi->request.type);
        wifi_complete(wifi, WifiStatusError);
        return;
    }
    const uint32_t spent = ruvo_get_tick() - start;
    // Only the rest of the bound is left for the answer: a send that took 2500 ticks leaves 7500.
    // At 10000 or more the timer gets 1, as the subtraction would give 0 or wrap to a huge value.
    ruvo_event_loop_timer_start(wifi->answer_timer, spent < WIFI_ANSWER_TIMEOUT_MS ? WIFI_ANSWER_TIMEOUT_MS - spent : 1);
}

// Moves the answer out of the mailbox under the mutex, then works on the private copy, so the
// receive thread can store another frame meanwhile. From there each path either completes the
// request, leaves it waiting for its proper answer, or enters the DHCP wait.
void wifi_process_response(Wifi* wifi) {
    ruvo_check(ruvo_mutex_acquire(wifi->mailbox_mutex, RuvoWaitForever) == RuvoStatusOk);
    const bool full = wifi->mailbox_full;
    if (full)
        wifi->response = wifi->mailbox;
    wifi->mailbox_full = false;
    ruvo_check(ruvo_mutex_release(wifi->mailbox_mutex) == RuvoStatusOk);
    if (!full)
        return;

    const WifiResponse* response = &wifi->response;
    WifiMessage* message = wifi->current_message;
    /* A request whose answer is already in (the DHCP wait) takes no second one. */
    if (message == nullptr || wifi->dhcp_waiting) {
        RUVO_LOG_W(TAG, "BUG: Rogue response of type %d", (int)response->type);
        return;
    }
    if (response->type != message->request_type) {
        RUVO_LOG_W(TAG, "Response of type %d to request %d dropped", (int)response->type, (int)message->request_type);
        // The answer timer keeps running, so the matching answer can still arrive within the
        // bound.
        return;
    }
    ruvo_event_loop_timer_stop(wifi->answer_timer);
    const WifiStatus status = response->status;
    // A refusal goes to the caller unchanged, and neither the interface nor the settings are
    // touched.
    if (status != WifiStatusOk) {
        wifi_complete(wifi, status);
        return;
    }
    switch (message->request_type) {
    case WifiRequestTypeInit:
        wifi_net_set_hw_address(wifi, response->hw_address.bytes);
        wifi_update_enabled(wifi, true);
        break;
    case WifiRequestTypeDeinit:
        wifi_net_down(wifi);
        wifi_update_enabled(wifi, false);
        break;
    case WifiRequestTypeScan: {
        // The count comes from the co-processor as a byte and can exceed the array. It is cut
        // first to the results in the frame, then to the caller's room: 40 answered with max_count
        // 10 becomes 28, then 10.
        size_t count = response->scan.count;
        if (count > WIFI_SCAN_MAX)
            count = WIFI_SCAN_MAX;
        if (count > message->scan_message.max_count)
            count = message->scan_message.max_count;
        memcpy(message->scan_message.data, response->scan.results, count * sizeof(WifiScanResult));
        *message->scan_message.count = count;
        break;
    }
    case WifiRequestTypeConnect: {
        const WifiIpConfig* config = &wifi->request.ip_config;
        // Saved as soon as the radio accepts the join, so the network is kept even if DHCP then
        // fails to start or times out.
        wifi_update_connection_params(wifi, &wifi->request.credentials, config);
        if (!wifi_net_up(wifi, config)) {
            RUVO_LOG_W(TAG, "DHCP did not start");
            wifi_complete(wifi, WifiStatusError);
            return;
        }
        // A static configuration, or an address already present, completes at once. Otherwise the
        // message stays current and the semaphore stays held until wifi_dhcp_poll ends the
        // request.
        if (config->mgmt == WifiIpManagementDynamic && !wifi_net_has_address(wifi)) {
            RUVO_LOG_D(TAG, "Waiting for IP configuration...");
            wifi->dhcp_started = ruvo_get_tick();
            wifi->dhcp_waiting = true;
            ruvo_event_loop_timer_start(wifi->dhcp_timer, WIFI_DHCP_POLL_MS);
            return;
        }
        break;
    }
    // Saved credentials and the enabled flag stay as they are, so the next start of the service
    // joins the network again.
    case WifiRequestTypeDisconnect:
        wifi_net_down(wifi);
        break;
    case WifiRequestTypeGetInfo:
        *message->get_info_message.info = response->info;
        wifi_local_ip_config(wifi, &message->get_info_message.info->ip_config);
        break;
    }
    wifi_complete(wifi, WifiStatusOk);
}

// Runs on the receive thread, so it touches only the mailbox and leaves the handling to the event
// loop. Requiring the exact size guarantees that the copy fits and that a short frame never mixes
// with older contents.
void wifi_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if (size != sizeof(WifiResponse)) {
        RUVO_LOG_W(TAG, "Frame of %u bytes on the control channel dropped", (unsigned)size);
        return;
    }
    ruvo_check(ruvo_mutex_acquire(wifi->mailbox_mutex, RuvoWaitForever) == RuvoStatusOk);
    if (wifi->mailbox_full)
        RUVO_LOG_W(TAG, "Response not yet taken, replaced");
    memcpy(&wifi->mailbox, data, size);
    wifi->mailbox_full = true;
    ruvo_check(ruvo_mutex_release(wifi->mailbox_mutex) == RuvoStatusOk);
    // Raised after the mailbox is filled and unlocked, so the service finds the answer when it
    // wakes.
    ruvo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_RESPONSE);
}

void wifi_custom_event_callback(uint32_t events, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    /* An answer first: it may complete the request the next event brings. */
    if (events & WIFI_EVENT_RESPONSE)
        wifi_process_response(wifi);
    if (events & WIFI_EVENT_REQUEST)
        wifi_process_request(wifi);
    // Raising this event is the startup thread's last act, so the join waits only briefly. The
    // null check makes a repeated event harmless.
    if ((events & WIFI_EVENT_STARTUP_DONE) && wifi->startup_thread != nullptr) {
        ruvo_thread_join(wifi->startup_thread);
        ruvo_thread_free(wifi->startup_thread);
        wifi->startup_thread = nullptr;
    }
}

// Hands the message to the service thread and blocks until wifi_complete sets its lock. It must
// not be called on the service thread itself, which would then wait for work only it can do. The
// wait for the turn is at most 30000 + 2 * 10000 = 50000 ticks.
WifiStatus wifi_send_message(Wifi* wifi, WifiMessage* message) {
    ruvo_check(wifi);
    /* One request at a time; each ends within its bound, so the wait for the turn is bounded by
     * the bound of the request ahead. */
    if (ruvo_semaphore_acquire(wifi->access_semaphore, WIFI_DHCP_TIMEOUT_MS + 2 * WIFI_ANSWER_TIMEOUT_MS) !=
        RuvoStatusOk) {
        RUVO_LOG_W(TAG, "Service busy, request %d refused", (int)message->request_type);
        return WifiStatusError;
    }
    message->lock = ruvo_api_lock_alloc();
    message->status = WifiStatusError;
    // Stored before the event is raised, otherwise the service could wake, find null and leave
    // this caller waiting.
    wifi->submitted_message = message;
    ruvo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
    // Has no time limit of its own: it relies on the service completing each request it takes.
    ruvo_api_lock_wait_and_free(message->lock);
    return message->status;
}

WifiStatus wifi_simple_request(Wifi* wifi, WifiRequestType type) {
    WifiMessage message;
    memset(&message, 0, sizeof(message));
    message.request_type = type;
    return wifi_send_message(wifi, &message);
}

// Uses the blocking public calls, which is why it needs a thread apart from the service that
// answers them. Each break leads to the common end below, so a failed or disabled start also
// releases the settings.
int32_t wifi_startup_thread_callback(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    WifiInfo info;
    do {
        wifi_publish_state(wifi, WifiStateDeinit);
        if (wifi_get_info(wifi, &info) != WifiStatusOk) {
            RUVO_LOG_E(TAG, "Failed to get info");
            break;
        }
        // Brings the radio back to the uninitialized state if it was left running, so wifi_init
        // below starts from there.
        if (info.state != WifiStateDeinit && wifi_deinit(wifi) != WifiStatusOk) {
            RUVO_LOG_E(TAG, "Failed to deinit");
            break;
        }
        if (!wifi->settings.enabled) {
            RUVO_LOG_I(TAG, "Disabled in settings");
            break;
        }
        if (wifi_init(wifi) != WifiStatusOk) {
            RUVO_LOG_E(TAG, "Failed to init");
            break;
        }
        wifi_publish_state(wifi, WifiStateDown);
        const WifiCredentials credentials = wifi->settings.credentials;
        const WifiIpConfig config = wifi->settings.ip_config;
        // The SSID may fill its field without a terminator, hence the bounded length here and the
        // precision in the log formats.
        const int ssid_len = (int)strnlen(credentials.ssid, WIFI_SSID_SIZE);
        if (ssid_len == 0) {
            RUVO_LOG_W(TAG, "No SSID specified");
            break;
        }
        RUVO_LOG_I(TAG, "Connecting to \"%.*s\"", ssid_len, credentials.ssid);
        if (wifi_connect(wifi, &credentials, &config) != WifiStatusOk) {
            RUVO_LOG_E(TAG, "Failed to connect");
            break;
        }
        RUVO_LOG_I(TAG, "Connected to \"%.*s\"", ssid_len, credentials.ssid);
        if (wifi_get_info(wifi, &info) != WifiStatusOk) {
            RUVO_LOG_E(TAG, "Failed to get info");
            break;
        }
        if (info.ip_config.type == WifiIpTypeV6) {
            RUVO_LOG_W(TAG, "IPv6 not implemented");
        } else {
            const uint8_t* a = info.ip_config.ip4.address.bytes;
            RUVO_LOG_I(TAG, "IP: %hhu.%hhu.%hhu.%hhu", a[0], a[1], a[2], a[3]);
        }
        wifi_publish_state(wifi, info.state);
    } while (false);
    // Must come after the last read of the settings in this thread, since the service may change
    // them from here on.
    __atomic_store_n(&wifi->settings_applied, true, __ATOMIC_RELEASE);
    ruvo_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_STARTUP_DONE);
    return 0;
}

void wifi_load_settings(Wifi* wifi) {
    if (!wifi_settings_load(&wifi->settings)) {
        RUVO_LOG_W(TAG, "Failed to load settings, using defaults");
        // All zeros means disabled, no SSID, open security and a static IPv4 configuration, so the
        // startup thread stops at its enabled check.
        memset(&wifi->settings, 0, sizeof(wifi->settings));
        wifi_save(wifi);
    }
}

// The order matters. The receive callback needs the mutex and event loop, so both exist before it
// is registered; settings and interface are ready before the record makes the service reachable;
// the startup thread comes last, as it uses all of them.
Wifi* wifi_alloc(void) {
    Wifi* wifi = static_cast<Wifi*>(calloc(1, sizeof(Wifi)));
    ruvo_check(wifi);
    wifi->event_loop = ruvo_event_loop_alloc();
    // One slot, free at the start: this is what limits the service to a single request in flight.
    wifi->access_semaphore = ruvo_semaphore_alloc(1, 1);
    wifi->pubsub = ruvo_pubsub_alloc();
    wifi->mailbox_mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    wifi->answer_timer =
        ruvo_event_loop_timer_alloc(wifi->event_loop, wifi_answer_timeout, RuvoEventLoopTimerTypeOnce, wifi);
    wifi->dhcp_timer =
        ruvo_event_loop_timer_alloc(wifi->event_loop, wifi_dhcp_poll, RuvoEventLoopTimerTypePeriodic, wifi);
    wifi->intercom = static_cast<Intercom*>(ruvo_record_open("intercom"));
    ruvo_record_open(RECORD_NETWORK);
    ruvo_event_loop_set_custom_event_callback(wifi->event_loop, wifi_custom_event_callback, wifi);
    intercom_set_rx_callback(wifi->intercom, IntercomChannelWifi, wifi_intercom_rx_callback, wifi);
    wifi_load_settings(wifi);
    wifi_net_init(wifi);
    ruvo_record_create(RECORD_WIFI, wifi);

    wifi->startup_thread =
        ruvo_thread_alloc_ex("WifiStartup", WIFI_STARTUP_STACK, wifi_startup_thread_callback, wifi);
    ruvo_thread_start(wifi->startup_thread);
    return wifi;
}

} // namespace

extern "C" {

int32_t wifi_srv(void* context) {
    (void)context;
    Wifi* wifi = wifi_alloc();
    // Requests submitted earlier, such as the startup thread's first, are served only once the
    // loop runs.
    ruvo_event_loop_run(wifi->event_loop);
    return 0;
}

WifiStatus wifi_init(Wifi* wifi) {
    return wifi_simple_request(wifi, WifiRequestTypeInit);
}

// Besides stopping the radio, success takes the interface down and, once startup is over, saves
// the service as disabled for the next start.
WifiStatus wifi_deinit(Wifi* wifi) {
    return wifi_simple_request(wifi, WifiRequestTypeDeinit);
}

WifiStatus wifi_disconnect(Wifi* wifi) {
    return wifi_simple_request(wifi, WifiRequestTypeDisconnect);
}

// The service thread writes through results and count while the caller is blocked, and only on
// WifiStatusOk; after any other status both are unchanged.
WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, size_t* count, size_t max_count) {
    ruvo_check(wifi && results && count && max_count != 0);
    WifiMessage message;
    memset(&message, 0, sizeof(message));
    message.request_type = WifiRequestTypeScan;
    message.scan_message.data = results;
    message.scan_message.count = count;
    message.scan_message.max_count = max_count;
    return wifi_send_message(wifi, &message);
}

// With dynamic management it returns Ok only when an address is in. An error can therefore also
// mean that the radio joined but DHCP gave nothing in time.
WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    ruvo_check(wifi && credentials && ip_config);
    /* The stack has no IPv6. */
    if (ip_config->type != WifiIpTypeV4)
        return WifiStatusNotValidForThisCommand;
    WifiMessage message;
    memset(&message, 0, sizeof(message));
    message.request_type = WifiRequestTypeConnect;
    message.connect_message.credentials = *credentials;
    message.connect_message.ip_config = *ip_config;
    return wifi_send_message(wifi, &message);
}

// The structure is filled only on WifiStatusOk, so check the status before reading it.
WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info) {
    ruvo_check(wifi && info);
    WifiMessage message;
    memset(&message, 0, sizeof(message));
    message.request_type = WifiRequestTypeGetInfo;
    message.get_info_message.info = info;
    return wifi_send_message(wifi, &message);
}

RuvoPubSub* wifi_get_pubsub(Wifi* wifi) {
    ruvo_check(wifi);
    return wifi->pubsub;
}

} // extern "C"
