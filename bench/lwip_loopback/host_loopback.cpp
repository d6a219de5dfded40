/*
 * Times a one-way bulk transfer between two host threads over TCP on 127.0.0.1. The calling thread
 * listens, starts a receiver that accepts one connection, then connects and sends; both sides
 * count bytes against the same total. The join comes before the clock stops and before the
 * received count is read, so the time covers the receiver draining its data and the count needs no
 * lock.
 */
#include "host_loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

double host_loopback_transfer(size_t bytes, size_t chunk) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        return -1;
    }
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname writes it back into address, which
    // connect then uses.
    address.sin_port = 0;
    socklen_t size = sizeof(address);
    if (bind(listener, (struct sockaddr*)&address, sizeof(address)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, (struct sockaddr*)&address, &size) != 0) {
        close(listener);
        return -1;
    }

    size_t received = 0;
    std::thread receiver([&] {
        int s = accept(listener, nullptr, nullptr);
        if (s < 0) {
            return;
        }
        std::vector<char> buffer(chunk);
        while (received < bytes) {
            ssize_t got = recv(s, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                break;
            }
            received += (size_t)got;
        }
        close(s);
    });

    const auto start = std::chrono::steady_clock::now();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = s >= 0 && connect(s, (struct sockaddr*)&address, sizeof(address)) == 0;
    std::vector<char> buffer(chunk, 'x');
    for (size_t sent = 0; ok && sent < bytes;) {
        ssize_t n = send(s, buffer.data(), std::min(chunk, bytes - sent), 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        sent += (size_t)n;
    }
    if (s >= 0) {
        // Ends the stream, so a receiver still short of its total after a failed send gets 0 from
        // recv and leaves its loop.
        shutdown(s, SHUT_WR);
    }
    receiver.join();
    const auto end = std::chrono::steady_clock::now();
    if (s >= 0) {
        close(s);
    }
    close(listener);
    if (!ok || received != bytes) {
        return -1;
    }
    return std::chrono::duration<double>(end - start).count();
}
