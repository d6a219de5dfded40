#pragma once

/* The computer on the far end of the USB cable: it attaches at start, enumerates the device as a
 * computer does, runs a host-side NCM driver (NTB16 both ways) and bridges the frames to a
 * backend: libslirp (default; the computer that took the first DHCP pool address, with loopback
 * forwards to device ports) or a TAP interface. */

#include <stdint.h>

#include <string>
#include <vector>

struct SimUsbForward {
    uint16_t host_port;   /* 0: a free port, chosen at start */
    uint16_t device_port;
};

struct SimUsbHostOptions {
    std::string tap_name; /* empty: the slirp backend */
    std::vector<SimUsbForward> forwards;
    bool default_forwards = true; /* 127.0.0.1:8080 -> 80 and 127.0.0.1:2323 -> 23 */
};

/* Starts the host's threads (they wait for the device's controller). */
bool sim_usb_host_start(const SimUsbHostOptions& options, std::string* error);

/* Parses "HOSTPORT:DEVPORT". */
bool sim_usb_forward_parse(const std::string& text, SimUsbForward* out);
