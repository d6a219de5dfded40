/*
 * Answers the "usbhost" command with a line of text and a success flag. With no argument it
 * gathers a status line from the shared host state and the device controller; otherwise the first
 * word picks the action. Attach and detach are handed to the host driver as requests, suspend and
 * resume go straight to the controller, and descriptor runs a live control transfer and prints the
 * raw bytes as hex.
 */
#include "usb_host_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "usb_host_i.h"

namespace {

ControlReply ok(std::string text) {
    return {true, std::move(text)};
}

ControlReply err(std::string text) {
    return {false, std::move(text)};
}

std::string ip_text(const uint8_t* ip) {
    char text[20];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

// The high nibble comes first, so bytes 0x12 0x01 become "1201"; a transfer without data gives an
// empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

// Fields are read one after another with no common lock, so the line is not a single snapshot:
// counters may advance between two reads.
ControlReply status() {
    UsbHostState& host = usb_host_state();
    const bool attached = sim_usb_otg_host_attached();
    std::string text;
    text += "attached=" + std::string(attached ? "yes" : "no");
    text += " configured=" + std::string(host.configured.load() ? "yes" : "no");
    text += " speed=" + std::string(sim_usb_otg_host_speed() == SimUsbSpeedHigh ? "high" : "full");
    text += " suspended=" + std::string(sim_usb_otg_host_suspended() ? "yes" : "no");
    text += " backend=" + (host.options.tap_name.empty() ? std::string("slirp") : "tap:" + host.options.tap_name);
    uint8_t lease[4];
    {
        // The mutex is held just for the copy, and the text is built from the local bytes
        // afterwards.
        std::lock_guard<std::mutex> guard(host.dhcp_mutex);
        memcpy(lease, host.lease, 4);
    }
    // A zero first octet, the field's initial value, counts as no lease.
    text += " lease=" + (lease[0] != 0 ? ip_text(lease) : std::string("none"));
    {
        std::lock_guard<std::mutex> guard(host.forwards_mutex);
        text += " forwards=" + (host.forwards_text.empty() ? std::string("none") : host.forwards_text);
    }
    text += " frames_in=" + std::to_string(host.frames_in.load());
    text += " frames_out=" + std::to_string(host.frames_out.load());
    text += " ntbs_in=" + std::to_string(host.ntbs_in.load());
    text += " ntbs_out=" + std::to_string(host.ntbs_out.load());
    text += " oversize_dropped=" + std::to_string(host.oversize_in.load());
    return ok(text);
}

// Needs args[1], which the caller ensures by its size check. Each branch either sets r or returns,
// so the switch below never sees it unset.
ControlReply descriptor(const std::vector<std::string>& args) {
    const std::string& what = args[1];
    std::vector<uint8_t> data;
    SimUsbResult r;
    auto get = [&](uint8_t type, uint8_t index, uint16_t langid, uint16_t length) {
        // A standard device-to-host request, GET_DESCRIPTOR. The descriptor type fills the high
        // byte of wValue and the index the low byte: string 2 is sent as 0x0302.
        return usb_host_control_transfer(0x80, 6, (uint16_t)(type << 8 | index), langid, &data, length);
    };
    if (what == "device") {
        r = get(1, 0, 0, 255);
    } else if (what == "qualifier") {
        r = get(6, 0, 0, 255);
    } else if (what == "config") {
        // Asks for more than the 9-byte configuration header so that the interface and endpoint
        // descriptors come along; the device may answer with less.
        r = get(2, 0, 0, 1024);
    } else if (what == "other") {
        r = get(7, 0, 0, 1024);
    } else if (what == "bos") {
        r = get(15, 0, 0, 1024);
    } else if (what == "string" && args.size() == 3) {
        char* end = nullptr;
        const unsigned long index = strtoul(args[2].c_str(), &end, 10);
        // Trailing text such as "3x" is refused, and so is anything above 255, because the index
        // has one byte in wValue.
        if (args[2].empty() || *end || index > 255)
            return err("bad string index: " + args[2]);
        // String 0 is the table of language IDs and takes no language itself; the others are asked
        // for in US English, 0x0409.
        r = get(3, (uint8_t)index, index ? 0x0409 : 0, 255);
    } else if (what == "msos") {
        // 0xC0 is a vendor request to the device, and wIndex 7 selects the OS 2.0 descriptor set.
        // The request code, here 2, must match the one the device announces in its BOS descriptor.
        r = usb_host_control_transfer(0xC0, 2, 0, 7, &data, 255);
    } else if (what == "url") {
        // The WebUSB GET_URL request: wValue is the URL's index and wIndex 2 the request type.
        r = usb_host_control_transfer(0xC0, 1, 1, 2, &data, 255);
    } else if (what == "vendor" && args.size() == 4) {
        /* A raw vendor IN request: bRequest and wIndex. */
        const unsigned long request = strtoul(args[2].c_str(), nullptr, 0);
        // Base 0 accepts hex as well as decimal, so "0x07" and "7" are the same.
        const unsigned long index = strtoul(args[3].c_str(), nullptr, 0);
        r = usb_host_control_transfer(0xC0, (uint8_t)request, 0, (uint16_t)index, &data, 255);
    } else if (what == "class" && args.size() == 3) {
        /* A class IN request to interface 0. */
        const unsigned long request = strtoul(args[2].c_str(), nullptr, 0);
        // For an NCM interface, request 0x80 reads the NTB parameters.
        r = usb_host_control_transfer(0xA1, (uint8_t)request, 0, 0, &data, 255);
    } else {
        return err("usage: usbhost descriptor <device|qualifier|config|other|bos|string N|msos|url>");
    }
    switch (r) {
    case SimUsbOk:
        return ok(hex(data));
    // A stall is the device's refusal, for example of a descriptor it does not have, and is kept
    // apart from no answer.
    case SimUsbStall:
        return err("stall");
    case SimUsbTimeout:
        return err("timeout");
    default:
        return err("no device");
    }
}

} // namespace

ControlReply usb_host_control(const std::vector<std::string>& args) {
    if (args.empty())
        return status();
    const std::string& sub = args[0];
    if (sub == "attach") {
        bool full = false;
        if (args.size() == 2 && args[1] == "full")
            full = true;
        else if (args.size() == 2 && args[1] != "high")
            return err("usage: usbhost attach [high|full]");
        usb_host_request_attach(full);
        return ok("attaching at " + std::string(full ? "full" : "high") + " speed");
    }
    // The exact count sends "detach now" to the usage text instead of detaching.
    if (sub == "detach" && args.size() == 1) {
        usb_host_request_detach();
        return ok("detached");
    }
    if (sub == "suspend" && args.size() == 1) {
        sim_usb_otg_host_suspend();
        return ok("suspended");
    }
    if (sub == "resume" && args.size() == 1) {
        sim_usb_otg_host_resume();
        return ok("resumed");
    }
    if (sub == "descriptor" && args.size() >= 2)
        return descriptor(args);
    return err("usage: usbhost [attach [high|full]|detach|suspend|resume|descriptor <what>]");
}
