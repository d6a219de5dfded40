/*
 * Attaches to a host TAP interface, sets its address and flags, and passes the frames it receives
 * to a callback. The descriptor from sim_tap_open is what sim_tap_start_reader polls and reads,
 * while sim_tap_configure works by interface name through a throwaway socket.
 */
#include "sim_tap.h"
#include "sim_console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int sim_tap_open(const std::string& name, std::string* error) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open /dev/net/tun: " + std::string(strerror(errno));
        return -1;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // IFF_NO_PI leaves out the packet information header, so each read yields a bare Ethernet
    // frame.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        *error = "cannot attach to TAP " + name + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void sim_tap_configure(const std::string& name, const uint8_t* mac, const char* who) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    ifreq ifr;
    if (mac != nullptr) {
        memset(&ifr, 0, sizeof(ifr));
        snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
        ifr.ifr_hwaddr.sa_family = 1; /* ARPHRD_ETHER */
        memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
        if (ioctl(s, SIOCSIFHWADDR, &ifr) < 0)
            sim_console_printf("zolt-sim: %s: cannot set the MAC of %s: %s\n", who, ifr.ifr_name, strerror(errno));
    }
    // Cleared again because the MAC request used the same union inside ifreq.
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    // Reads the current flags first, so that setting IFF_UP keeps the others.
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

void sim_tap_start_reader(int fd, void (*on_frame)(const uint8_t* frame, size_t size, void* ctx), void* ctx) {
    std::thread([fd, on_frame, ctx] {
        // One read returns one frame, and the buffer is reused, so on_frame must copy what it
        // wants to keep.
        uint8_t buffer[2048];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n > 0)
                on_frame(buffer, (size_t)n, ctx);
        }
    }).detach();
}
