/* The co-processor's side of the intercom link. One host thread does the chip's work: it takes
 * the bytes that reach the far end of USART1 (handed over by the wire's callback), echoes sync
 * bytes while it syncs, assembles and checks frames once synchronised, routes them by channel,
 * and puts its own frames on the wire a chunk at a time so that a sync request or a reset can cut
 * in. The three lines reach it through the pin model's listener. Nothing here calls the serial or
 * pin model while holding the simulator's lock, since both call back into it. */

#include <pthread.h>
#include "coproc_sim.h"
#include "coproc_shell.h"
#include "sim_console.h"

#include <sim_chip.h>

#include <freertos_host.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kPortA = 0, kPortC = 2;
constexpr uint32_t kRequestPin = 0; /* PA0 */
constexpr uint32_t kResetPin = 4;   /* PA4 */
constexpr uint32_t kBootPin = 7;    /* PC7 */

constexpr size_t kFrameSize = 1024;
constexpr size_t kDataMax = 1019;
constexpr size_t kChannels = 16;
constexpr uint8_t kChannelStatusLights = 3;
constexpr uint8_t kLeaderFirst = 0x55;
constexpr uint8_t kLeaderSecond = 0xAA;

/* Bytes put on the wire per step, and how few may still wait there before the next step: small,
 * so that a frame given up for a sync leaves little behind it. */
constexpr size_t kChunk = 64;
constexpr size_t kChunkLowWater = 16;
constexpr size_t kLightsKept = 256;

typedef std::array<uint8_t, kFrameSize> Frame;

uint16_t crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        const uint16_t a = (uint16_t)(data[i] ^ (crc >> 8));
        crc = (uint16_t)((crc << 8) ^ a ^ (a << 1) ^ (a << 2));
    }
    return crc;
}

bool frame_valid(const Frame& f) {
    const size_t size = (size_t)f[1] | ((size_t)f[2] << 8);
    if (size > kDataMax)
        return false;
    const uint16_t check = (uint16_t)(f[1022] | (f[1023] << 8));
    return crc16(f.data(), size + 3) == check;
}

struct Handler {
    CoprocChannelHandler fn = nullptr;
    void* ctx = nullptr;
};

struct Sim {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    bool running = false;
    bool stopping = false;

    /* Filled by the wire and the pin listener. */
    std::deque<uint8_t> inbox;
    bool device_pulse = false;   /* the device pulled the request line */
    bool reset_low = false;      /* the reset line is held low */
    bool reset_released = false; /* a reset ended; start_bootloader says how */
    bool start_bootloader = false;
    bool boot_select_low = false;

    /* The chip's own state. */
    CoprocSimStatus status = {};
    uint64_t boot_started = 0; /* tick */
    uint64_t quiet_until = 0;  /* tick */
    Frame rx = {};
    size_t rx_fill = 0;
    std::deque<Frame> outbox;
    Frame tx = {};
    size_t tx_offset = 0;
    bool tx_busy = false;
    bool writing = false; /* a chunk taken from tx is on its way to the wire */
    bool stepping = false; /* the chip's thread is inside a step */
    /* Counts what others hand the chip (bytes, line changes, frames, settings): the chip's thread
     * sleeps only when nothing came in since it last looked, so no wake-up sent during a step is
     * lost. */
    uint64_t events = 0;
    uint64_t writes = 0;  /* chunks and echoes handed to the wire */
    bool corrupt_next = false;
    bool want_request = false;
    uint32_t post_sync_quiet = 150;
    uint32_t boot_time = 50;
    CoprocSimBootloader bootloader = {};

    std::vector<CoprocSimLightsCommand> lights;
    size_t lights_total = 0;
};

Sim& sim = *new Sim;
std::mutex& handlers_mutex = *new std::mutex;
Handler handlers[kChannels];
/* Told (on the chip's thread, outside its lock) each time the chip starts after a reset. */
struct ResetListener {
    void (*fn)(void* ctx) = nullptr;
    void* ctx = nullptr;
};
ResetListener reset_listener; /* under handlers_mutex */

/* Tells the reset listener, once the step's lock is let go, that the chip started again. */
struct RestartNotice {
    bool restarted = false;
    ~RestartNotice() {
        if (!restarted)
            return;
        ResetListener l;
        {
            std::lock_guard<std::mutex> guard(handlers_mutex);
            l = reset_listener;
        }
        if (l.fn)
            l.fn(l.ctx);
    }
};

/* ---- taken from other threads ---- */

void on_wire_byte(uint8_t byte, uint32_t errors, void*) {
    (void)errors; /* a garbled byte is taken as it came; the frame check finds it */
    {
        std::lock_guard<std::mutex> guard(sim.mutex);
        sim.inbox.push_back(byte);
        sim.events++;
    }
    sim.wake.notify_one();
}

void on_pin(uint32_t port, uint32_t pin, SimLine line, int mcu_drive, uint64_t, void*) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(sim.mutex);
        if (port == kPortA && pin == kRequestPin) {
            /* Our own pulses show without a processor drive. */
            if (line == SimLineLow && mcu_drive == 0) {
                sim.device_pulse = true;
                changed = true;
            }
        } else if (port == kPortA && pin == kResetPin) {
            const bool low = line == SimLineLow;
            if (low && !sim.reset_low) {
                sim.reset_low = true;
                changed = true;
            } else if (!low && sim.reset_low) {
                sim.reset_low = false;
                sim.reset_released = true;
                sim.start_bootloader = sim.boot_select_low;
                changed = true;
            }
        } else if (port == kPortC && pin == kBootPin) {
            sim.boot_select_low = line == SimLineLow;
        }
        if (changed)
            sim.events++;
    }
    if (changed)
        sim.wake.notify_one();
}

/* ---- the chip's thread ---- */

enum class Action { None, Echo, Frame, Pulse, EnterBootloader, LeaveBootloader };

void enter_syncing_locked() {
    sim.status.state = CoprocSimLinkSyncing;
    sim.rx_fill = 0;
    /* A frame cut short is sent again whole after the sync. */
    if (sim.tx_busy) {
        sim.outbox.push_front(sim.tx);
        sim.tx_busy = false;
        sim.tx_offset = 0;
    }
}

void drop_everything_locked() {
    sim.inbox.clear();
    sim.outbox.clear();
    sim.rx_fill = 0;
    sim.tx_busy = false;
    sim.tx_offset = 0;
    sim.want_request = false;
    sim.device_pulse = false;
}

void record_lights(const uint8_t* data, size_t size);

void deliver(const Frame& f) {
    const uint8_t channel = f[0];
    const size_t size = (size_t)f[1] | ((size_t)f[2] << 8);
    /* The chip drives its lights itself; a handler may watch the channel as well. */
    if (channel == kChannelStatusLights)
        record_lights(f.data() + 3, size);
    Handler h;
    if (channel < kChannels) {
        std::lock_guard<std::mutex> guard(handlers_mutex);
        h = handlers[channel];
    }
    if (!h.fn && channel == kChannelStatusLights)
        return;
    if (!h.fn) {
        std::lock_guard<std::mutex> guard(sim.mutex);
        sim.status.frames_dropped++;
        return;
    }
    h.fn(h.ctx, f.data() + 3, size);
}

void pulse_request_line() {
    sim_gpio_drive(kPortA, kRequestPin, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    /* Released: the board's pull-up brings the line back. */
    sim_gpio_drive(kPortA, kRequestPin, 1);
}

/* One step of the chip's work; answers whether it did something. */
bool step() {
    Action action = Action::None;
    uint8_t echo = 0;
    Frame received;
    bool got_frame = false;
    std::vector<uint8_t> chunk;
    CoprocSimBootloader bootloader = {};
    const size_t wire_pending = sim_usart_peer_tx_pending(SimUsart1);
    /* What the simulator's terminal hears of it. */
    char note[64] = "";
    RestartNotice restart;
    {
        std::lock_guard<std::mutex> guard(sim.mutex);
        const uint64_t now = host_time_tick64();

        if (sim.reset_low) {
            if (sim.status.state != CoprocSimLinkReset) {
                const bool was_bootloader = sim.status.state == CoprocSimLinkBootloader;
                sim.status.state = CoprocSimLinkReset;
                drop_everything_locked();
                if (was_bootloader) {
                    bootloader = sim.bootloader;
                    action = Action::LeaveBootloader;
                }
            }
            sim.inbox.clear();
            if (action == Action::None)
                return false;
        } else if (sim.reset_released) {
            sim.reset_released = false;
            sim.status.resets++;
            restart.restarted = true;
            drop_everything_locked();
            if (sim.start_bootloader) {
                snprintf(note, sizeof(note), "started its bootloader");
                sim.status.state = CoprocSimLinkBootloader;
                bootloader = sim.bootloader;
                action = Action::EnterBootloader;
            } else {
                sim.status.state = CoprocSimLinkBooting;
                sim.boot_started = now;
                return true;
            }
        }

        if (action == Action::None) {
            const CoprocSimLinkState state = sim.status.state;
            if (state == CoprocSimLinkBootloader || state == CoprocSimLinkReset) {
                sim.inbox.clear();
                sim.device_pulse = false;
                return false;
            }
            if (state == CoprocSimLinkBooting) {
                sim.inbox.clear();
                sim.device_pulse = false;
                if (now < sim.boot_started + sim.boot_time)
                    return false;
                /* Started: ask the device for a sync. */
                sim.want_request = true;
                sim.status.state = CoprocSimLinkSyncing;
            }
            if (sim.device_pulse) {
                sim.device_pulse = false;
                enter_syncing_locked();
            }
            if (sim.want_request && !sim.tx_busy) {
                sim.want_request = false;
                enter_syncing_locked();
                sim.status.sync_requests++;
                action = Action::Pulse;
            } else if (!sim.inbox.empty()) {
                const uint8_t byte = sim.inbox.front();
                sim.inbox.pop_front();
                if (sim.status.silent) {
                    /* Taken off the wire and forgotten. */
                } else if (sim.status.state == CoprocSimLinkSyncing) {
                    if (byte == kLeaderFirst || byte == kLeaderSecond) {
                        echo = byte;
                        action = Action::Echo;
                        if (byte == kLeaderSecond) {
                            sim.status.state = CoprocSimLinkFrames;
                            sim.status.syncs++;
                            snprintf(
                                note, sizeof(note), "link synchronised (%u)", sim.status.syncs
                            );
                            sim.quiet_until = now + sim.post_sync_quiet;
                            sim.rx_fill = 0;
                        }
                    }
                } else {
                    sim.rx[sim.rx_fill++] = byte;
                    if (sim.rx_fill == kFrameSize) {
                        sim.rx_fill = 0;
                        received = sim.rx;
                        if (frame_valid(received)) {
                            sim.status.frames_received++;
                            got_frame = true;
                        } else {
                            sim.status.frames_corrupted++;
                        }
                    }
                    /* Frames and sending interleave below. */
                    action = Action::Frame;
                }
                if (action == Action::None)
                    return true;
            }
            if (sim.status.state == CoprocSimLinkFrames && !sim.status.silent &&
                now >= sim.quiet_until) {
                if (!sim.tx_busy && !sim.outbox.empty() && !sim.want_request) {
                    sim.tx = sim.outbox.front();
                    sim.outbox.pop_front();
                    if (sim.corrupt_next) {
                        sim.corrupt_next = false;
                        sim.tx[1022] ^= 0xFF;
                    }
                    sim.tx_busy = true;
                    sim.tx_offset = 0;
                }
                if (sim.tx_busy && wire_pending <= kChunkLowWater) {
                    const size_t n = std::min(kChunk, kFrameSize - sim.tx_offset);
                    chunk.assign(
                        sim.tx.begin() + (long)sim.tx_offset,
                        sim.tx.begin() + (long)(sim.tx_offset + n)
                    );
                    sim.tx_offset += n;
                    sim.writing = true;
                    if (sim.tx_offset == kFrameSize) {
                        sim.tx_busy = false;
                        sim.status.frames_sent++;
                    }
                    if (action == Action::None)
                        action = Action::Frame;
                }
            }
        }
    }

    if (note[0])
        sim_console_printf("zolt-sim: co-processor %s\n", note);
    switch (action) {
    case Action::Echo:
        sim_usart_peer_write(SimUsart1, &echo, 1, 1000);
        break;
    case Action::Pulse:
        pulse_request_line();
        break;
    case Action::EnterBootloader:
        if (bootloader.enter)
            bootloader.enter(bootloader.ctx);
        break;
    case Action::LeaveBootloader:
        if (bootloader.leave)
            bootloader.leave(bootloader.ctx);
        break;
    case Action::Frame:
        if (got_frame)
            deliver(received);
        break;
    case Action::None:
        return false;
    }
    /* A chunk taken in the same step (right after an echo too) goes out after it. */
    if (!chunk.empty()) {
        sim_usart_peer_write(SimUsart1, chunk.data(), chunk.size(), 1000);
        std::lock_guard<std::mutex> guard(sim.mutex);
        sim.writing = false;
        sim.writes++;
    }
    return true;
}

void run() {
    pthread_setname_np(pthread_self(), "sim-coproc");
    /* Stop signals belong to the simulator's main thread. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::unique_lock<std::mutex> lock(sim.mutex);
    while (!sim.stopping) {
        sim.stepping = true;
        const uint64_t seen = sim.events;
        lock.unlock();
        const bool busy = step();
        lock.lock();
        sim.stepping = false;
        /* What arrived while the step ran was notified to nobody: look at it before sleeping. */
        if (busy || sim.stopping || sim.events != seen)
            continue;
        /* Idle: wake on the next byte, frame or line change. Sending polls the wire; a timed
         * state polls the tick unless manual time wakes it (next_tick). */
        const CoprocSimLinkState state = sim.status.state;
        const bool sending = state == CoprocSimLinkFrames && !sim.status.silent &&
                             (sim.tx_busy || !sim.outbox.empty());
        const bool timed = state == CoprocSimLinkBooting || sending;
        if (sending && host_time_tick64() >= sim.quiet_until)
            sim.wake.wait_for(lock, std::chrono::microseconds(50));
        else if (timed && host_time_mode() != HostTimeModeManual)
            sim.wake.wait_for(lock, std::chrono::milliseconds(1));
        else if (timed)
            sim.wake.wait_for(lock, std::chrono::milliseconds(20));
        else
            sim.wake.wait(lock);
    }
}

/* Work the chip has in hand: manual time waits for it, as the device's own timeouts run while
 * the chip answers. */
bool busy_probe(void*) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    if (!sim.running || sim.stopping)
        return false;
    if (sim.stepping || sim.writing || !sim.inbox.empty() || sim.device_pulse ||
        sim.reset_released)
        return true;
    const CoprocSimLinkState state = sim.status.state;
    if (state == CoprocSimLinkReset || state == CoprocSimLinkBootloader ||
        state == CoprocSimLinkBooting)
        return false;
    return sim.want_request && !sim.tx_busy;
}

/* The tick the chip acts at next by itself: the end of its boot, the end of the quiet time after
 * a sync while it has a frame to send. */
uint64_t next_tick(void*) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    if (!sim.running || sim.stopping)
        return UINT64_MAX;
    if (sim.status.state == CoprocSimLinkBooting)
        return sim.boot_started + sim.boot_time;
    if (sim.status.state == CoprocSimLinkFrames && !sim.status.silent &&
        (sim.tx_busy || !sim.outbox.empty()))
        return sim.quiet_until;
    return UINT64_MAX;
}

void wake_chip(void*) {
    sim.wake.notify_one();
}

void record_lights(const uint8_t* data, size_t size) {
    if (size != 4)
        return;
    CoprocSimLightsCommand c;
    c.preset = data[0];
    c.b = data[1];
    c.g = data[2];
    c.r = data[3];
    c.tick = host_time_tick64();
    std::lock_guard<std::mutex> guard(sim.mutex);
    if (sim.lights.size() == kLightsKept)
        sim.lights.erase(sim.lights.begin());
    sim.lights.push_back(c);
    sim.lights_total++;
}

} // namespace

void coproc_sim_set_reset_listener(void (*listener)(void* ctx), void* ctx) {
    std::lock_guard<std::mutex> guard(handlers_mutex);
    reset_listener = {listener, ctx};
}

void coproc_sim_set_channel_handler(uint8_t channel, CoprocChannelHandler handler, void* ctx) {
    if (channel >= kChannels)
        return;
    std::lock_guard<std::mutex> guard(handlers_mutex);
    handlers[channel] = {handler, ctx};
}

bool coproc_sim_channel_send(uint8_t channel, const uint8_t* data, size_t size) {
    if (channel >= kChannels || !data || size == 0)
        return false;
    {
        std::lock_guard<std::mutex> guard(sim.mutex);
        if (!sim.running)
            return false;
        for (size_t offset = 0; offset < size; offset += kDataMax) {
            const size_t n = std::min(kDataMax, size - offset);
            Frame f = {};
            f[0] = channel;
            f[1] = (uint8_t)(n & 0xFF);
            f[2] = (uint8_t)(n >> 8);
            memcpy(f.data() + 3, data + offset, n);
            const uint16_t check = crc16(f.data(), n + 3);
            f[1022] = (uint8_t)(check & 0xFF);
            f[1023] = (uint8_t)(check >> 8);
            sim.outbox.push_back(f);
        }
        sim.events++;
    }
    sim.wake.notify_one();
    return true;
}

bool coproc_sim_start(char* error, size_t error_size) {
    {
        std::lock_guard<std::mutex> guard(sim.mutex);
        if (sim.running) {
            if (error && error_size)
                snprintf(error, error_size, "co-processor simulator already runs");
            return false;
        }
        sim.running = true;
        sim.stopping = false;
        const bool silent = sim.status.silent;
        sim.status = {};
        sim.status.silent = silent;
        sim.status.state = CoprocSimLinkBooting;
        drop_everything_locked();
        sim.reset_released = false;
        sim.corrupt_next = false;
        sim.boot_started = host_time_tick64();
        sim.reset_low = sim_gpio_line(kPortA, kResetPin) == SimLineLow;
        sim.boot_select_low = sim_gpio_line(kPortC, kBootPin) == SimLineLow;
        if (sim.reset_low)
            sim.status.state = CoprocSimLinkReset;
    }
    sim_usart_peer_set_flow_control(SimUsart1, true);
    sim_usart_peer_hold(SimUsart1, false);
    sim_usart_peer_set_rx_callback(SimUsart1, on_wire_byte, nullptr);
    /* The request line idles high through the board's pull-up. */
    sim_gpio_drive(kPortA, kRequestPin, 1);
    sim_gpio_add_listener(on_pin, nullptr);
    static std::once_flag busy_registered;
    std::call_once(busy_registered, [] {
        host_time_add_busy(busy_probe, nullptr);
        host_time_add_deadline(next_tick, wake_chip, nullptr);
    });
    sim.thread = std::thread(run);
    coproc_shell_start();
    return true;
}

void coproc_sim_stop(void) {
    {
        std::lock_guard<std::mutex> guard(sim.mutex);
        if (!sim.running)
            return;
        sim.stopping = true;
    }
    sim.wake.notify_one();
    sim.thread.join();
    sim_gpio_remove_listener(on_pin, nullptr);
    sim_usart_peer_set_rx_callback(SimUsart1, nullptr, nullptr);
    sim_usart_peer_hold(SimUsart1, false);
    sim_gpio_drive(kPortA, kRequestPin, -1);
    std::lock_guard<std::mutex> guard(sim.mutex);
    drop_everything_locked();
    sim.status.cts_held = false;
    sim.running = false;
}

CoprocSimStatus coproc_sim_status(void) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    return sim.status;
}

void coproc_sim_corrupt_next_frame(void) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    sim.corrupt_next = true;
}

void coproc_sim_hold_cts(bool hold) {
    {
        std::lock_guard<std::mutex> guard(sim.mutex);
        sim.status.cts_held = hold;
    }
    sim_usart_peer_hold(SimUsart1, hold);
}

void coproc_sim_set_silent(bool silent) {
    {
        std::lock_guard<std::mutex> guard(sim.mutex);
        sim.status.silent = silent;
        sim.events++;
    }
    sim.wake.notify_one();
}

void coproc_sim_request_sync(void) {
    {
        std::lock_guard<std::mutex> guard(sim.mutex);
        if (sim.status.state == CoprocSimLinkSyncing || sim.status.state == CoprocSimLinkFrames)
            sim.want_request = true;
        sim.events++;
    }
    sim.wake.notify_one();
}

bool coproc_sim_wait_state(CoprocSimLinkState state, uint32_t max_real_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
    std::unique_lock<std::mutex> lock(sim.mutex);
    while (sim.status.state != state) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        lock.lock();
    }
    return true;
}

size_t coproc_sim_outbox_frames(void) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    return sim.outbox.size();
}

bool coproc_sim_wait_sent(uint32_t max_real_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
    for (;;) {
        auto idle = [](uint64_t* writes) {
            std::lock_guard<std::mutex> guard(sim.mutex);
            *writes = sim.writes;
            return sim.outbox.empty() && !sim.tx_busy && !sim.writing;
        };
        uint64_t before = 0, after = 0;
        /* Idle on both sides of the wire query, with nothing written in between. */
        if (idle(&before) && sim_usart_peer_tx_pending(SimUsart1) == 0 && idle(&after) &&
            before == after)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void coproc_sim_set_post_sync_quiet(uint32_t ms) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    sim.post_sync_quiet = ms;
}

void coproc_sim_set_boot_time(uint32_t ms) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    sim.boot_time = ms;
}

void coproc_sim_set_bootloader(const CoprocSimBootloader* bootloader) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    sim.bootloader = bootloader ? *bootloader : CoprocSimBootloader{};
}

bool coproc_sim_lights_last(CoprocSimLightsCommand* command) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    if (sim.lights.empty())
        return false;
    if (command)
        *command = sim.lights.back();
    return true;
}

size_t coproc_sim_lights_count(void) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    return sim.lights_total;
}

size_t coproc_sim_lights_history(CoprocSimLightsCommand* out, size_t max) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    const size_t n = std::min(max, sim.lights.size());
    for (size_t i = 0; i < n; i++)
        out[i] = sim.lights[sim.lights.size() - n + i];
    return n;
}

void coproc_sim_lights_clear(void) {
    std::lock_guard<std::mutex> guard(sim.mutex);
    sim.lights.clear();
    sim.lights_total = 0;
}
