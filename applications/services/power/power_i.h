#pragma once

/* The power service's object and messages, shared by its sources and tests. */

#include "power.h"

#include <core/api_lock.h>
#include <core/event_loop.h>
#include <core/message_queue.h>
#include <core/semaphore.h>
#include <core/thread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PowerUsbPd PowerUsbPd;

typedef enum : uint8_t {
    PowerMessageTypeOff = 0,
    PowerMessageTypeReboot = 1,
    PowerMessageTypeGetInfo = 2,
    PowerMessageTypeIsUsbConnected = 3,
    PowerMessageTypeIsBatteryReady = 4,
    PowerMessageTypeChargeEnable = 5,
    PowerMessageTypeSetChargeCurrent = 6,
    PowerMessageTypePdGetInfo = 7,
    PowerMessageTypePdRequest = 8,
    PowerMessageTypeUsbPdUpdate = 9,
    PowerMessageTypeIsChargerAlive = 10,
} PowerMessageType;

typedef struct {
    PowerMessageType type;
    RuvoApiLock* lock;
    union {
        PowerRebootMode reboot_mode;
        struct {
            uint32_t voltage;
            uint32_t current;
        } pd_mode;
        PowerInfo* power_info;
        PowerPdInfo* pd_info;
        bool* param_bool;
        int32_t* param_int;
    };
} PowerMessage;

#define POWER_MESSAGE_QUEUE_SIZE 4

typedef struct {
    bool charger_alive;
    bool battery_ready;
    bool usb_connected;
    bool pd_initialized;
} PowerState;

struct Power {
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* message_queue;
    RuvoSemaphore* gpio_semaphore;
    PowerUsbPd* usb_pd;
    RuvoPubSub* event_pubsub;
    PowerState state;
    PowerInfo info;
    PowerPdInfo pd_info;
    uint32_t input_current_limit;
    uint32_t charger_current_limit;
    bool charger_enabled;
    PowerBatteryState battery_state;
    /* The service's own thread: the sink's reports from there are handled at once. */
    RuvoThreadId thread_id;
    /* Ticks until the next attempt to reach a charger that is absent or stopped answering. */
    uint32_t charger_retry_ticks;
    /* Someone asked for a supply voltage: the automatic 9 V request keeps out of the way
     * until the cable is unplugged. */
    bool pd_explicit_request;
};

/* On the thread that runs the service. */
Power* power_alloc(void);
/* The interrupt source and the charger, up to the point where the loop would run. */
void power_start(Power* power);
/* power_start, the record "power", then the loop for ever. */
[[noreturn]] void power_run(Power* power);

/* The service's handlers, also run by tests on a thread of their own. */
void power_update_info(void* context);
void power_charger_interrupt(void* object, void* context);
void power_message_handler(void* object, void* context);

/* Publishes one event on the service's hub. */
void power_publish(Power* power, PowerEventType type);

#ifdef __cplusplus
}
#endif
