#pragma once

/* Inside the Wi-Fi service: its object and the interface "WL". */

#include "wifi.h"

#include <api_lock.h>
#include <event_loop.h>
#include <event_loop_timer.h>
#include <mutex.h>
#include <semaphore.h>
#include <thread.h>

#include <intercom.h>

#include <lwip/netif.h>

#include <atomic>

typedef struct {
    WifiRequestType request_type;
    WifiStatus status;
    union {
        struct {
            WifiCredentials credentials;
            WifiIpConfig ip_config;
        } connect_message;
        struct {
            WifiScanResult* data;
            size_t* count;
            size_t max_count;
        } scan_message;
        struct {
            WifiInfo* info;
        } get_info_message;
    };
    RuvoApiLock* lock;
} WifiMessage;

struct Wifi {
    RuvoEventLoop* event_loop;
    RuvoSemaphore* access_semaphore;
    RuvoPubSub* pubsub;
    Intercom* intercom;
    /* Handed over by the caller with event 1; the service thread alone makes it current once its
     * request is on the link, and clears it when it completes the request. An answer finds a
     * request in flight only then. */
    std::atomic<WifiMessage*> submitted_message;
    WifiMessage* current_message; /* the request in flight: the service thread's own */
    struct netif netif;
    WifiRequest request;
    WifiResponse response;
    WifiSettings settings;
    bool settings_applied; /* set by the startup thread once, read by the service: atomic */

    /* Hand-over of an answer from the receive thread. */
    RuvoMutex* mailbox_mutex;
    WifiResponse mailbox;
    bool mailbox_full;

    RuvoEventLoopTimer* answer_timer; /* bounds the wait for the answer */
    RuvoEventLoopTimer* dhcp_timer;   /* polls for the address after a join */
    uint32_t dhcp_started;            /* tick of the join */
    bool dhcp_waiting;                /* the join is answered, its address not yet in */
    RuvoThread* startup_thread;

    uint32_t tx_dropped; /* frames "WL" could not hand to the link in time */
    uint32_t tx_warned_at;
    bool tx_link_held; /* the last frame missed its wait: the next ones wait briefly */
};

/* The interface (wifi_net.cpp). */
void wifi_net_init(Wifi* wifi);
void wifi_net_set_hw_address(Wifi* wifi, const uint8_t* address);
/* False when DHCP cannot start. Static addresses come from `config`. */
bool wifi_net_up(Wifi* wifi, const WifiIpConfig* config);
void wifi_net_down(Wifi* wifi);
bool wifi_net_has_address(Wifi* wifi);
/* The interface's address, mask and gateway, network order. */
void wifi_net_get_ip4(Wifi* wifi, WifiIpv4Settings* out);
