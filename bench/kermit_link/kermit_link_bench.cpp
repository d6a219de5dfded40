/* Kermit upload efficiency: file bytes per second over the line's byte rate (baud / 10), for a
 * random, an all-zero and an all-0xFF image at 115200 and 921600 baud. The firmware's sender runs
 * on a firmware thread over the serial driver (USART2, 8N1, borrowed from the serial control);
 * the co-processor simulator's receiver answers on the far end. Time is the fine clock's, so the
 * ratios tell the protocol's cost (prefixing, packet framing, the one-packet window's turnaround)
 * and not the host's speed; each is the best of a few runs, as a busy host only ever lowers it. */

#include "board_test_start.h"

#include <kermit.h>

#include <log.h>
#include <ruvo.h>
#include "core/stream_buffer.h"
#include <thread.h>

#include <ruvo_hal_serial.h>
#include <ruvo_hal_serial_control.h>

#include <sim_chip.h>

#include <freertos_host.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "coproc_kermit_rx.h"

namespace {

/* The firmware's log only on request (KERMIT_BENCH_LOG=1): the table stays readable. */
void log_to_stderr(const uint8_t* data, size_t size, void*) {
    if (getenv("KERMIT_BENCH_LOG")) {
        ssize_t ignored = write(STDERR_FILENO, data, size);
        (void)ignored;
    }
}

constexpr size_t kImageBytes = 32 * 1024;
constexpr uint32_t kRunLimitMs = 60000;
constexpr int kRepeats = 3;

/* ---- the far end: the simulator's receiver, fed on the wire's thread ---- */

std::mutex g_far_mutex;
std::condition_variable g_far_wake;
KermitRx* g_far = nullptr;
std::deque<uint8_t> g_far_out;

void far_byte(uint8_t byte, uint32_t, void*) {
    std::vector<uint8_t> out;
    std::lock_guard<std::mutex> lock(g_far_mutex);
    if (!g_far)
        return;
    g_far->feed(byte, out);
    g_far_out.insert(g_far_out.end(), out.begin(), out.end());
    if (!out.empty())
        g_far_wake.notify_all();
}

/* Answers go out as the bootloader persona sends them: byte by byte into an empty receive FIFO,
 * since the port's interrupt thread may run late on a loaded host and the line has no flow
 * control. */
void far_writer() {
    for (;;) {
        uint8_t byte;
        {
            std::unique_lock<std::mutex> lock(g_far_mutex);
            g_far_wake.wait(lock, [] { return !g_far_out.empty(); });
            byte = g_far_out.front();
            g_far_out.pop_front();
        }
        for (int wait = 0; wait < 10000 && sim_usart_rx_fifo_level(SimUsart2) > 0; wait++)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        sim_usart_peer_write(SimUsart2, &byte, 1, 5000);
        sim_usart_peer_wait_sent(SimUsart2, 5000);
    }
}

/* ---- the device: sender, port and the bytes it received ---- */

struct Run {
    const std::vector<uint8_t>* image;
    size_t offset;
    RuvoHalSerialHandle* serial;
    RuvoStreamBuffer* rx;
    uint32_t baud;
    uint64_t elapsed_ns;
    bool ok;
    std::atomic<bool> done{false};
};

int32_t file_read(void* context, uint8_t* buffer, uint32_t length) {
    Run* run = static_cast<Run*>(context);
    size_t n = run->image->size() - run->offset;
    if (n > length)
        n = length;
    memcpy(buffer, run->image->data() + run->offset, n);
    run->offset += n;
    return (int32_t)n;
}

int32_t comms_send(void* context, const uint8_t* data, uint32_t length) {
    Run* run = static_cast<Run*>(context);
    return (int32_t)ruvo_hal_serial_tx(run->serial, data, length, RUVO_HAL_SERIAL_TIMEOUT_FOREVER);
}

const kermit_io_t kIo = {file_read, comms_send};

void rx_callback(RuvoHalSerialHandle* handle, RuvoHalSerialRxEvent, void* context) {
    Run* run = static_cast<Run*>(context);
    while (ruvo_hal_serial_rx_available(handle)) {
        uint8_t byte = ruvo_hal_serial_rx(handle);
        ruvo_stream_buffer_send(run->rx, &byte, 1, 0);
    }
}

int32_t sender_body(void* context) {
    Run* run = static_cast<Run*>(context);
    run->rx = ruvo_stream_buffer_alloc(512, 1);
    run->serial = ruvo_hal_serial_control_acquire(RuvoHalSerialIdUsart2);
    ruvo_hal_serial_init(run->serial, run->baud);
    ruvo_hal_serial_set_callback(run->serial, nullptr, rx_callback, run);
    ruvo_hal_serial_async_rx_start(run->serial, false);
    kermit_t* kermit = kermit_alloc(&kIo, run);
    const uint64_t start = host_time_fine_ns();
    run->ok = kermit_start(kermit, 2);
    uint8_t chunk[512];
    while (run->ok && kermit_is_active(kermit) &&
           host_time_fine_ns() - start < (uint64_t)kRunLimitMs * 1000000u) {
        const size_t n = ruvo_stream_buffer_receive(run->rx, chunk, sizeof(chunk), 100);
        if (n > 0)
            run->ok = kermit_feed_serial_data(kermit, chunk, n);
    }
    run->ok = run->ok && !kermit_is_active(kermit);
    run->elapsed_ns = host_time_fine_ns() - start;
    kermit_free(kermit);
    ruvo_hal_serial_async_rx_stop(run->serial);
    ruvo_hal_serial_set_callback(run->serial, nullptr, nullptr, nullptr);
    ruvo_hal_serial_control_release(run->serial);
    ruvo_stream_buffer_free(run->rx);
    run->done = true;
    return 0;
}

/* File bytes per line byte; negative when the transfer failed. */
double measure(const std::vector<uint8_t>& image, uint32_t baud) {
    const SimUartFormat format = {baud, 8, SimUartParityNone, 2};
    sim_usart_peer_set_format(SimUsart2, &format);
    KermitRx far;
    {
        std::lock_guard<std::mutex> lock(g_far_mutex);
        g_far = &far;
        g_far_out.clear();
    }
    Run run{};
    run.image = &image;
    run.baud = baud;
    RuvoThread* thread = ruvo_thread_alloc_ex("KermitBench", 4096, sender_body, &run);
    ruvo_thread_start(thread);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
    while (!run.done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!run.done) {
        std::lock_guard<std::mutex> lock(g_far_mutex);
        fprintf(stderr,
                "kermit_link: the transfer did not end (receiver: %u packets, %u errors; port "
                "overruns %llu)\n",
                far.packets(), far.errors(), (unsigned long long)sim_usart_overruns(SimUsart2));
        _exit(1);
    }
    while (ruvo_thread_get_state(thread) != RuvoThreadStateStopped)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ruvo_thread_free(thread);
    bool same;
    {
        std::lock_guard<std::mutex> lock(g_far_mutex);
        same = far.state() == KermitRxState::Done && far.data() == image;
        g_far = nullptr;
    }
    if (!run.ok || !same || run.elapsed_ns == 0)
        return -1;
    const double line_bytes = (double)run.elapsed_ns / 1e9 * (double)baud / 10.0;
    return (double)image.size() / line_bytes;
}

} // namespace

int main() {
    host_time_configure(HostTimeModeReal, 1);
    ruvo_init();
    ruvo_log_add_handler({log_to_stderr, nullptr});
    board_test_start_first_stage();
    ruvo_hal_serial_control_init();
    sim_usart_set_terminal(SimUsart6, false);
    sim_usart_peer_set_rx_callback(SimUsart2, far_byte, nullptr);
    std::thread(far_writer).detach();

    std::mt19937 rng(7);
    std::vector<uint8_t> random_image(kImageBytes);
    for (auto& b : random_image)
        b = (uint8_t)rng();
    const struct {
        const char* name;
        std::vector<uint8_t> data;
    } images[] = {{"random", random_image},
                  {"zero", std::vector<uint8_t>(kImageBytes, 0x00)},
                  {"0xff", std::vector<uint8_t>(kImageBytes, 0xFF)}};
    const uint32_t rates[] = {115200, 921600};
    double ratio[3][2];
    int status = 0;
    for (size_t i = 0; i < 3; i++) {
        for (size_t r = 0; r < 2; r++) {
            /* The best of a few: the device's sender spins on its port, and a host that takes
             * its thread away idles the line, which is no cost of the protocol. */
            ratio[i][r] = -1;
            for (int k = 0; k < kRepeats; k++) {
                const double v = measure(images[i].data, rates[r]);
                if (v < 0) {
                    ratio[i][r] = v;
                    break;
                }
                if (v > ratio[i][r])
                    ratio[i][r] = v;
            }
            if (ratio[i][r] < 0) {
                printf("kermit_link: %s image at %u baud: transfer failed\n", images[i].name,
                       rates[r]);
                status = 1;
                continue;
            }
            printf("kermit_link: %-6s image at %6u baud: file bytes / line bytes %.3f\n",
                   images[i].name, rates[r], ratio[i][r]);
        }
    }
    for (size_t i = 0; status == 0 && i < 3; i++)
        printf("kermit_link: %-6s image, efficiency at 921600 / at 115200: %.3f\n", images[i].name,
               ratio[i][1] / ratio[i][0]);
    fflush(stdout);
    /* The firmware's threads are still running: leave without their destructors. */
    _exit(status);
}
