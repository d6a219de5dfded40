/* The USB high-speed controller: its global configuration as the bring-up sets it (stored
 * registers), and the transfer-level link between the device stack's controller port and the
 * simulated USB host. */

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/prctl.h>

#include "freertos_host.h"
#include "sim_chip.h"
#include "sim_usb_otg.h"
#include "stm32u5xx.h"

USB_OTG_GlobalTypeDef sim_usb_otg_hs;

namespace {

class UsbOtgModel : public SimModel {
  public:
    UsbOtgModel() {
        sim_bind_registers(&sim_usb_otg_hs, this);
        sim_bus_register(&sim_usb_otg_hs, sizeof(sim_usb_otg_hs));
        /* Reset: VBUS sensing on. */
        sim_usb_otg_hs.GCCFG.set_raw(USB_OTG_GCCFG_VBDEN);
    }
};

UsbOtgModel& model = *new UsbOtgModel;

/* The stretch of a bus-time wait that is spun rather than slept. */
constexpr uint64_t kBusSpinNs = 15000;

struct Endpoint {
    bool open = false;
    uint8_t type = 0;
    uint16_t max_packet = 64;
    bool armed = false;
    uint8_t* buffer = nullptr;
    uint16_t len = 0;
    bool stalled = false;
};

/* Endpoint 0 to 15, OUT then IN. */
int ep_index(uint8_t ep_addr) {
    return (ep_addr & 0x0F) + ((ep_addr & 0x80) ? 16 : 0);
}

struct Link {
    std::mutex mutex;
    /* The device came up or the bus state changed (every waiter looks again). */
    std::condition_variable changed;
    /* An endpoint was armed: only the host's transfer on that endpoint looks again. Each host
     * thread waits on an endpoint of its own, so arming one wakes no other. */
    std::condition_variable armed[32];
    bool device_started = false;
    bool irq_enabled = false;
    bool attached = false;
    bool suspended = false;
    SimUsbSpeed speed = SimUsbSpeedHigh;
    uint8_t address = 0;
    Endpoint eps[32];
    std::deque<SimUsbEvent> events;
    uint64_t bus_free_ns = 0;
};

Link& bus = *new Link;

/* With the lock held: a change that any waiter may be waiting for. */
void notify_all_waiters() {
    bus.changed.notify_all();
    for (std::condition_variable& cv : bus.armed)
        cv.notify_all();
}

/* With the lock held. */
void update_line() {
    sim_nvic_set_line(OTG_HS_IRQn, bus.irq_enabled && !bus.events.empty());
}

void post(const SimUsbEvent& event) {
    bus.events.push_back(event);
    update_line();
}

void reset_endpoints() {
    for (Endpoint& ep : bus.eps)
        ep = Endpoint();
    bus.eps[ep_index(0x00)].open = true;
    bus.eps[ep_index(0x80)].open = true;
    bus.address = 0;
}

/* Waits on the fine clock until `until`. A host sleep overshoots by its timer slack (50 us by
 * default) and a yield may hand the processor away for longer, both more than most transfers
 * last at high speed: the waiting thread sleeps with a slack of 1 us, and spins through the last
 * stretch. */
void wait_fine_until(uint64_t until) {
    static thread_local bool slack_set = false;
    if (!slack_set) {
        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
        slack_set = true;
    }
    for (;;) {
        const uint64_t now = host_time_fine_ns();
        if (now >= until)
            return;
        const uint64_t left = until - now;
        if (left > kBusSpinNs) {
            const uint64_t sleep = left - kBusSpinNs;
            std::this_thread::sleep_for(std::chrono::nanoseconds(sleep > 200000 ? 200000 : sleep));
        }
    }
}

/* Bus time of `len` bytes in packets of `max_packet` at the bus speed, on the fine clock, the
 * bus shared by all transfers. Called without the lock. */
void take_bus_time(uint32_t len, uint16_t max_packet, SimUsbSpeed speed) {
    const uint32_t packets = len == 0 ? 1 : (len + max_packet - 1) / max_packet;
    const double bits_per_s = speed == SimUsbSpeedHigh ? 480e6 : 12e6;
    /* Payload plus token, handshake and packet overhead of about 20 bytes per packet. */
    const double bits = (double)len * 8 + packets * 20 * 8;
    const uint64_t duration = (uint64_t)(bits / bits_per_s * 1e9);
    uint64_t until;
    {
        std::lock_guard<std::mutex> guard(bus.mutex);
        const uint64_t now = host_time_fine_ns();
        const uint64_t start = bus.bus_free_ns > now ? bus.bus_free_ns : now;
        until = start + duration;
        bus.bus_free_ns = until;
    }
    wait_fine_until(until);
}

/* Waits until `ep` is armed or stalled, the device goes away, or the time is up. */
SimUsbResult wait_armed(std::unique_lock<std::mutex>& lock, uint8_t ep_addr, uint32_t timeout_ms, bool control) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!bus.attached || !bus.device_started || bus.suspended)
            return SimUsbNoDevice;
        Endpoint& ep = bus.eps[ep_index(ep_addr)];
        /* A stalled control endpoint stalls both directions. */
        if (ep.stalled || (control && bus.eps[ep_index(ep_addr ^ 0x80)].stalled))
            return SimUsbStall;
        if (ep.armed)
            return SimUsbOk;
        if (bus.armed[ep_index(ep_addr)].wait_until(lock, deadline) == std::cv_status::timeout) {
            Endpoint& again = bus.eps[ep_index(ep_addr)];
            if (again.armed)
                return SimUsbOk;
            return SimUsbTimeout;
        }
    }
}

void complete(uint8_t ep_addr, uint32_t len) {
    Endpoint& ep = bus.eps[ep_index(ep_addr)];
    ep.armed = false;
    SimUsbEvent event{};
    event.type = SimUsbEventXferDone;
    event.ep_addr = ep_addr;
    event.len = len;
    post(event);
}

} // namespace

extern "C" {

void sim_usb_otg_dev_start(void) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    bus.device_started = true;
    reset_endpoints();
    notify_all_waiters();
}

void sim_usb_otg_dev_irq_enable(bool enable) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    bus.irq_enabled = enable;
    update_line();
}

bool sim_usb_otg_dev_next_event(SimUsbEvent* event) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    if (bus.events.empty()) {
        update_line();
        return false;
    }
    *event = bus.events.front();
    bus.events.pop_front();
    update_line();
    return true;
}

void sim_usb_otg_dev_set_address(uint8_t address) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    bus.address = address;
}

void sim_usb_otg_dev_ep_open(uint8_t ep_addr, uint8_t type, uint16_t max_packet) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    Endpoint& ep = bus.eps[ep_index(ep_addr)];
    ep = Endpoint();
    ep.open = true;
    ep.type = type;
    ep.max_packet = max_packet ? max_packet : 64;
    notify_all_waiters();
}

void sim_usb_otg_dev_ep_close_all(void) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    for (int i = 0; i < 32; i++)
        if ((i & 0x0F) != 0)
            bus.eps[i] = Endpoint();
    notify_all_waiters();
}

bool sim_usb_otg_dev_xfer(uint8_t ep_addr, uint8_t* buffer, uint16_t len) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    Endpoint& ep = bus.eps[ep_index(ep_addr)];
    if (!ep.open)
        return false;
    ep.armed = true;
    ep.buffer = buffer;
    ep.len = len;
    bus.armed[ep_index(ep_addr)].notify_all();
    return true;
}

void sim_usb_otg_dev_stall(uint8_t ep_addr, bool stall) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    Endpoint& ep = bus.eps[ep_index(ep_addr)];
    ep.stalled = stall;
    if (stall)
        ep.armed = false;
    notify_all_waiters();
}

void sim_usb_otg_dev_remote_wakeup(void) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    if (!bus.suspended)
        return;
    bus.suspended = false;
    SimUsbEvent event{};
    event.type = SimUsbEventResume;
    post(event);
    notify_all_waiters();
}

bool sim_usb_otg_host_attach(SimUsbSpeed speed) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    if (!bus.device_started)
        return false;
    bus.attached = true;
    bus.suspended = false;
    bus.speed = speed;
    reset_endpoints();
    bus.events.clear();
    SimUsbEvent event{};
    event.type = SimUsbEventBusReset;
    event.speed = speed;
    post(event);
    notify_all_waiters();
    return true;
}

void sim_usb_otg_host_detach(void) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    if (!bus.attached)
        return;
    bus.attached = false;
    bus.suspended = false;
    reset_endpoints();
    SimUsbEvent event{};
    event.type = SimUsbEventDisconnect;
    post(event);
    notify_all_waiters();
}

void sim_usb_otg_host_bus_reset(SimUsbSpeed speed) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    if (!bus.attached)
        return;
    bus.speed = speed;
    bus.suspended = false;
    reset_endpoints();
    SimUsbEvent event{};
    event.type = SimUsbEventBusReset;
    event.speed = speed;
    post(event);
    notify_all_waiters();
}

void sim_usb_otg_host_suspend(void) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    if (!bus.attached || bus.suspended)
        return;
    bus.suspended = true;
    SimUsbEvent event{};
    event.type = SimUsbEventSuspend;
    post(event);
    notify_all_waiters();
}

void sim_usb_otg_host_resume(void) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    if (!bus.attached || !bus.suspended)
        return;
    bus.suspended = false;
    SimUsbEvent event{};
    event.type = SimUsbEventResume;
    post(event);
    notify_all_waiters();
}

bool sim_usb_otg_host_device_started(void) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    return bus.device_started;
}

bool sim_usb_otg_host_attached(void) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    return bus.attached;
}

bool sim_usb_otg_host_suspended(void) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    return bus.suspended;
}

SimUsbSpeed sim_usb_otg_host_speed(void) {
    std::lock_guard<std::mutex> guard(bus.mutex);
    return bus.speed;
}

bool sim_usb_otg_host_wait_device(uint32_t max_real_ms) {
    std::unique_lock<std::mutex> lock(bus.mutex);
    return bus.changed.wait_for(lock, std::chrono::milliseconds(max_real_ms), [] {
        return bus.device_started;
    });
}

SimUsbResult sim_usb_otg_host_control(const uint8_t setup[8], uint8_t* data, uint16_t* len, uint32_t timeout_ms) {
    const bool dir_in = (setup[0] & 0x80) != 0;
    const uint16_t wlength = (uint16_t)(setup[6] | setup[7] << 8);
    const uint16_t room = len ? *len : 0;
    if (len)
        *len = 0;
    std::unique_lock<std::mutex> lock(bus.mutex);
    if (!bus.attached || !bus.device_started || bus.suspended)
        return SimUsbNoDevice;
    /* A setup packet clears the control endpoint's stall and any transfer left armed on it. */
    for (uint8_t ep : {(uint8_t)0x00, (uint8_t)0x80}) {
        Endpoint& e = bus.eps[ep_index(ep)];
        e.stalled = false;
        e.armed = false;
    }
    SimUsbEvent event{};
    event.type = SimUsbEventSetup;
    memcpy(event.setup, setup, 8);
    post(event);

    uint16_t moved = 0;
    if (wlength > 0) {
        const uint8_t data_ep = dir_in ? 0x80 : 0x00;
        SimUsbResult r = wait_armed(lock, data_ep, timeout_ms, true);
        if (r != SimUsbOk)
            return r;
        Endpoint& ep = bus.eps[ep_index(data_ep)];
        if (dir_in) {
            moved = ep.len < wlength ? ep.len : wlength;
            if (moved > room)
                moved = room;
            if (moved && ep.buffer)
                memcpy(data, ep.buffer, moved);
        } else {
            moved = room < ep.len ? room : ep.len;
            if (moved && ep.buffer)
                memcpy(ep.buffer, data, moved);
        }
        complete(data_ep, moved);
    }
    const uint8_t status_ep = (wlength > 0 && dir_in) ? 0x00 : 0x80;
    SimUsbResult r = wait_armed(lock, status_ep, timeout_ms, true);
    if (r != SimUsbOk)
        return r;
    complete(status_ep, 0);
    if (len)
        *len = moved;
    return SimUsbOk;
}

SimUsbResult sim_usb_otg_host_out(uint8_t ep_addr, const uint8_t* data, uint32_t len, uint32_t timeout_ms) {
    uint16_t max_packet;
    SimUsbSpeed speed;
    {
        std::unique_lock<std::mutex> lock(bus.mutex);
        SimUsbResult r = wait_armed(lock, ep_addr, timeout_ms, false);
        if (r != SimUsbOk)
            return r;
        Endpoint& ep = bus.eps[ep_index(ep_addr)];
        if (len > ep.len) {
            /* The device's buffer is smaller than the transfer: babble, the data is lost. */
            complete(ep_addr, 0);
            return SimUsbOverflow;
        }
        max_packet = ep.max_packet;
        speed = bus.speed;
        ep.armed = false; /* taken: the bus time runs before it lands */
        if (len)
            memcpy(ep.buffer, data, len);
    }
    take_bus_time(len, max_packet, speed);
    std::lock_guard<std::mutex> guard(bus.mutex);
    if (!bus.attached)
        return SimUsbNoDevice;
    complete(ep_addr, len);
    return SimUsbOk;
}

SimUsbResult sim_usb_otg_host_in(uint8_t ep_addr, uint8_t* data, uint32_t max, uint32_t* len, uint32_t timeout_ms) {
    uint16_t max_packet;
    SimUsbSpeed speed;
    uint32_t moved;
    *len = 0;
    {
        std::unique_lock<std::mutex> lock(bus.mutex);
        SimUsbResult r = wait_armed(lock, ep_addr, timeout_ms, false);
        if (r != SimUsbOk)
            return r;
        Endpoint& ep = bus.eps[ep_index(ep_addr)];
        moved = ep.len < max ? ep.len : max;
        if (moved)
            memcpy(data, ep.buffer, moved);
        max_packet = ep.max_packet;
        speed = bus.speed;
        ep.armed = false;
    }
    take_bus_time(moved, max_packet, speed);
    std::lock_guard<std::mutex> guard(bus.mutex);
    if (!bus.attached)
        return SimUsbNoDevice;
    complete(ep_addr, moved);
    *len = moved;
    return SimUsbOk;
}

} // extern "C"
