/*
 * Stands in for the sink by keeping the service's requests and start count in globals that a test
 * reads back, and by handing out capabilities the test has set. Reports travel through a message
 * queue: the test puts one in, and the handler takes it out and passes it to the Power object
 * given at reset. A mutex guards the state shared between the test and the service's thread.
 */
#include "fake_usb_pd.h"

#include <core/check.h>

#include <stdlib.h>

#include <mutex>

struct PowerUsbPd {
    RuvoMessageQueue* queue;
};

namespace {

struct Report {
    uint32_t voltage_mv;
    uint32_t current_ma;
};

std::mutex mutex;
Power* power_target = nullptr;
PowerUsbPdCapability capabilities = {};
int starts = 0;
std::vector<std::pair<uint32_t, uint32_t>> requests;
PowerUsbPd* sink = nullptr;

} // namespace

void fake_usb_pd_reset(Power* power) {
    std::lock_guard<std::mutex> guard(mutex);
    power_target = power;
    capabilities = {};
    capabilities.passive_mode_current = 500;
    starts = 0;
    requests.clear();
}

void fake_usb_pd_set_caps(const PowerUsbPdCapability& caps) {
    std::lock_guard<std::mutex> guard(mutex);
    capabilities = caps;
}

int fake_usb_pd_starts() {
    std::lock_guard<std::mutex> guard(mutex);
    return starts;
}

std::vector<std::pair<uint32_t, uint32_t>> fake_usb_pd_requests() {
    std::lock_guard<std::mutex> guard(mutex);
    return requests;
}

// Needs power_usb_pd_alloc to have run, as that sets the sink. The put does not wait, so a
// seventeenth undelivered report fails the check.
void fake_usb_pd_report(uint32_t voltage_mv, uint32_t current_ma) {
    const Report report = {voltage_mv, current_ma};
    ruvo_check(ruvo_message_queue_put(sink->queue, &report, 0) == RuvoStatusOk);
}

PowerUsbPd* power_usb_pd_alloc(RuvoMessageQueue** queue) {
    PowerUsbPd* pd = (PowerUsbPd*)calloc(1, sizeof(PowerUsbPd));
    pd->queue = ruvo_message_queue_alloc(16, sizeof(Report));
    *queue = pd->queue;
    sink = pd;
    return pd;
}

void power_usb_pd_msg_handler(void* object, void* context) {
    (void)context;
    Report report;
    ruvo_check(ruvo_message_queue_get((RuvoMessageQueue*)object, &report, 0) == RuvoStatusOk);
    Power* power;
    {
        // The lock covers only the copy of the pointer: the service may call back into this sink
        // during the update, and those functions take the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(mutex);
        power = power_target;
    }
    power_on_usb_pd_update(power, report.voltage_mv, report.current_ma);
}

void power_usb_pd_start(PowerUsbPd* pd) {
    ruvo_check(pd);
    std::lock_guard<std::mutex> guard(mutex);
    starts++;
}

void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    ruvo_check(pd);
    std::lock_guard<std::mutex> guard(mutex);
    *caps = capabilities;
}

void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    ruvo_check(pd);
    std::lock_guard<std::mutex> guard(mutex);
    requests.push_back({voltage_mv, current_ma});
}
