#pragma once

/* Inside the USB host model: its state, shared by the driver, the backends and the control
 * command. */

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim_usb_host.h"
#include "sim_usb_otg.h"

struct UsbHostState {
    SimUsbHostOptions options;
    std::mutex control_mutex;

    std::mutex state_mutex;
    std::condition_variable state_changed;
    bool want_attach = false;
    bool want_full_speed = false;
    bool attached_now = false;
    std::atomic<bool> configured{false};
    std::atomic<bool> link_up{false};

    uint8_t host_mac[6] = {0};
    bool have_mac = false;
    uint32_t device_out_max = 0;
    uint16_t device_out_datagrams = 0;
    uint32_t in_size = 2048;
    alignas(4) uint8_t in_buffer[65536];

    std::mutex out_mutex;
    std::condition_variable out_ready;
    std::deque<std::vector<uint8_t>> out_queue;

    /* DHCP client of the slirp backend. */
    std::atomic<bool> dhcp_active{false};
    uint32_t dhcp_xid = 0;
    std::mutex dhcp_mutex;
    std::condition_variable dhcp_changed;
    uint8_t dhcp_type = 0;
    uint8_t dhcp_yiaddr[4] = {0};
    uint8_t dhcp_server[4] = {0};
    uint8_t lease[4] = {0};
    uint8_t lease_mask[4] = {255, 255, 255, 0};
    uint8_t device_ip[4] = {0};

    int tap_fd = -1;
    std::mutex forwards_mutex;
    std::string forwards_text; /* as bound, for the control command */

    std::atomic<uint32_t> frames_in{0}, frames_out{0}, ntbs_in{0}, ntbs_out{0};
    std::atomic<uint32_t> bad_ntbs_in{0}, oversize_in{0}, frames_out_dropped{0}, notifications{0};
};

UsbHostState& usb_host_state();
SimUsbResult usb_host_control_transfer(
    uint8_t type, uint8_t request, uint16_t value, uint16_t index, std::vector<uint8_t>* data,
    uint16_t length
);
void usb_host_request_attach(bool full_speed);
void usb_host_request_detach();
/* Queues one frame towards the device. */
void usb_host_send_frame(const uint8_t* frame, size_t len);

/* The slirp backend: started once the host holds its lease. */
bool usb_host_slirp_start();
/* A frame from the device (any thread). */
void usb_host_slirp_input(const uint8_t* frame, size_t len);
