/*
 * Runs a TCP transfer between two firmware threads through the lwIP stack and times it from a host
 * thread. The start function must come first: it brings up the kernel, the thread reaper and the
 * network. Each transfer then starts a receiver, waits until it listens, and only then starts the
 * clock and the sender. The threads report back through promises in a Transfer on the caller's
 * stack, so a successful start of both is followed by a wait for both to stop before it goes away.
 */
#include "lwip_loopback.h"

#include <FreeRTOS.h>
#include <freertos_host.h>

#include <record.h>
#include <ruvo.h>
#include <thread.h>

#include <network.h>

#include <chrono>
#include <future>
#include <string.h>
#include <thread>
#include <stdlib.h>

/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

namespace {

constexpr uint16_t kPort = 5201;

int32_t reaper_body(void*) {
    ruvo_background();
}

// The promise is set only once the network's start hook has returned, which is what
// lwip_loopback_start waits for.
int32_t hook_body(void* context) {
    network_on_system_start();
    static_cast<std::promise<void>*>(context)->set_value();
    return 0;
}

struct Transfer {
    size_t bytes;
    size_t chunk;
    std::promise<bool> listening;
    std::promise<size_t> received;
    std::promise<bool> sent;
};

struct sockaddr_in loopback_address() {
    struct sockaddr_in address = {};
    // lwIP's address structure carries its own length, a field that Linux's does not have.
    address.sin_len = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(kPort);
    address.sin_addr.s_addr = lwip_htonl(INADDR_LOOPBACK);
    return address;
}

int32_t receiver_body(void* context) {
    Transfer* transfer = static_cast<Transfer*>(context);
    ruvo_record_open(RECORD_NETWORK);
    // Set up per thread before its first socket call, and undone at the end after its last one.
    network_init_current_thread();
    size_t received = 0;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in address = loopback_address();
    bool ok = listener >= 0 && bind(listener, (struct sockaddr*)&address, sizeof(address)) == 0 &&
              listen(listener, 1) == 0;
    // Set on failure too, so the caller waiting on it is released either way.
    transfer->listening.set_value(ok);
    if (ok) {
        int s = accept(listener, NULL, NULL);
        char* buffer = static_cast<char*>(malloc(transfer->chunk));
        // Stops at the expected count without waiting for the end of the stream; a close or error
        // before that leaves the count short, which the caller reports as failure.
        while (s >= 0 && received < transfer->bytes) {
            ssize_t got = recv(s, buffer, transfer->chunk, 0);
            if (got <= 0) {
                break;
            }
            received += (size_t)got;
        }
        free(buffer);
        if (s >= 0) {
            closesocket(s);
        }
    }
    if (listener >= 0) {
        closesocket(listener);
    }
    network_deinit_current_thread();
    ruvo_record_close(RECORD_NETWORK);
    // Set after the sockets are closed and the network is released, so the measured time includes
    // this clean-up.
    transfer->received.set_value(received);
    return 0;
}

int32_t sender_body(void* context) {
    Transfer* transfer = static_cast<Transfer*>(context);
    ruvo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = loopback_address();
    bool ok = s >= 0 && connect(s, (struct sockaddr*)&address, sizeof(address)) == 0;
    char* buffer = static_cast<char*>(malloc(transfer->chunk));
    memset(buffer, 'x', transfer->chunk);
    for (size_t sent = 0; ok && sent < transfer->bytes;) {
        size_t left = transfer->bytes - sent;
        // The last write is cut to what is left: 40 bytes in chunks of 16 go out as 16, 16 and 8,
        // provided each send takes all it is given.
        ssize_t n = send(s, buffer, left < transfer->chunk ? left : transfer->chunk, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        sent += (size_t)n;
    }
    free(buffer);
    if (s >= 0) {
        shutdown(s, SHUT_WR);
        closesocket(s);
    }
    network_deinit_current_thread();
    ruvo_record_close(RECORD_NETWORK);
    transfer->sent.set_value(ok);
    return 0;
}

} // namespace

// The time mode is set before the scheduler runs, and the reaper is queued before it as well.
void lwip_loopback_start(void) {
    host_time_configure(HostTimeModeReal, 1);
    ruvo_init();
    RuvoThread* reaper = ruvo_thread_alloc_ex("Init", 4096, reaper_body, nullptr);
    ruvo_thread_set_priority(reaper, RuvoThreadPriorityInit);
    ruvo_thread_start(reaper);
    host_kernel_start_scheduler_async();

    std::promise<void> up;
    RuvoThread* hook = ruvo_thread_alloc_ex("Hook thread", 2048, hook_body, &up);
    ruvo_thread_start(hook);
    // Also keeps the promise on this stack alive until the hook thread has set it.
    up.get_future().wait();
}

double lwip_loopback_transfer(size_t bytes, size_t chunk) {
    Transfer transfer{bytes, chunk, {}, {}, {}};
    auto listening = transfer.listening.get_future();
    auto received = transfer.received.get_future();
    auto sent = transfer.sent.get_future();

    RuvoThread* receiver = ruvo_thread_alloc_ex("BenchRx", 4096, receiver_body, &transfer);
    ruvo_thread_start(receiver);
    // With no listener there is nothing to connect to, so no sender is started.
    if (!listening.get()) {
        received.wait();
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    RuvoThread* sender = ruvo_thread_alloc_ex("BenchTx", 4096, sender_body, &transfer);
    ruvo_thread_start(sender);
    const size_t got = received.get();
    // Taken before waiting for the sender's result, so the sender's own clean-up does not extend
    // the time if it finishes later.
    const auto end = std::chrono::steady_clock::now();
    const bool ok = sent.get();

    /* Both threads have ended their bodies; the reaper takes their tasks. */
    while (ruvo_thread_get_state(receiver) != RuvoThreadStateStopped ||
           ruvo_thread_get_state(sender) != RuvoThreadStateStopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Freed only once both report stopped, as a thread sets its promise shortly before its body
    // returns.
    ruvo_thread_free(receiver);
    ruvo_thread_free(sender);
    if (!ok || got != bytes) {
        return -1;
    }
    return std::chrono::duration<double>(end - start).count();
}
