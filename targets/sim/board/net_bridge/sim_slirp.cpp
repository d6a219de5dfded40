/*
 * Runs a libslirp network stack on a detached thread and exchanges Ethernet frames with it. Frames
 * from the device side are queued by sim_slirp_input and picked up by run, or go straight into
 * slirp through sim_slirp_input_now; slirp's own frames leave through send_packet to the output
 * callback. Each pass of run feeds queued frames, fires due timers, then polls slirp's sockets
 * together with a pipe that wake writes to. The callbacks get the SimSlirp back as their opaque
 * pointer. An instance is created first, given its port forwards, and then run.
 */
#include "sim_slirp.h"
#include "sim_console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct SimSlirp {
    Slirp* slirp = nullptr;
    SimSlirpOutput output = nullptr;
    void* ctx = nullptr;
    int wake_pipe[2] = {-1, -1};
    /* Held around every call into slirp (which is not thread-safe): by the instance's thread for
     * all but its poll, and by a caller that hands a frame in at once. */
    std::mutex slirp_mutex;
    // Guards input_queue alone, so a sender that only queues a frame does not wait while slirp
    // works.
    std::mutex input_mutex;
    std::deque<std::vector<uint8_t>> input_queue;
    struct Timer {
        SlirpTimerCb cb;
        void* opaque;
        int64_t expire_ms; /* -1: not armed */
    };
    std::vector<Timer*> timers;
    // Rebuilt on each pass of run; entry 0 is the read end of wake_pipe and slirp's sockets
    // follow.
    std::vector<pollfd> pollfds;
};

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

ssize_t send_packet(const void* buf, size_t len, void* opaque) {
    SimSlirp* s = static_cast<SimSlirp*>(opaque);
    s->output(static_cast<const uint8_t*>(buf), len, s->ctx);
    return (ssize_t)len;
}

void guest_error(const char* msg, void*) {
    sim_console_printf("zolt-sim: slirp: %s\n", msg);
}

int64_t clock_get_ns(void*) {
    return now_ns();
}

void* timer_new(SlirpTimerCb cb, void* cb_opaque, void* opaque) {
    SimSlirp* s = static_cast<SimSlirp*>(opaque);
    auto* t = new SimSlirp::Timer{cb, cb_opaque, -1};
    s->timers.push_back(t);
    return t;
}

void timer_free(void* timer, void* opaque) {
    SimSlirp* s = static_cast<SimSlirp*>(opaque);
    auto* t = static_cast<SimSlirp::Timer*>(timer);
    for (size_t i = 0; i < s->timers.size(); i++)
        if (s->timers[i] == t)
            s->timers.erase(s->timers.begin() + (long)i);
    delete t;
}

void timer_mod(void* timer, int64_t expire_time, void*) {
    static_cast<SimSlirp::Timer*>(timer)->expire_ms = expire_time;
}

// Nothing to keep here: run asks slirp for its whole descriptor set before each poll.
void register_poll_fd(int, void*) {}
void unregister_poll_fd(int, void*) {}

void wake(SimSlirp* s);

void notify(void* opaque) {
    wake(static_cast<SimSlirp*>(opaque));
}

int add_poll(int fd, int events, void* opaque) {
    SimSlirp* s = static_cast<SimSlirp*>(opaque);
    pollfd p = {fd, 0, 0};
    if (events & SLIRP_POLL_IN)
        p.events |= POLLIN;
    if (events & SLIRP_POLL_OUT)
        p.events |= POLLOUT;
    if (events & SLIRP_POLL_PRI)
        p.events |= POLLPRI;
    s->pollfds.push_back(p);
    // slirp keeps this index and hands it back to get_revents after the poll, so the vector must
    // not be reordered in between.
    return (int)s->pollfds.size() - 1;
}

int get_revents(int idx, void* opaque) {
    SimSlirp* s = static_cast<SimSlirp*>(opaque);
    const short r = s->pollfds[(size_t)idx].revents;
    int out = 0;
    if (r & POLLIN)
        out |= SLIRP_POLL_IN;
    if (r & POLLOUT)
        out |= SLIRP_POLL_OUT;
    if (r & POLLPRI)
        out |= SLIRP_POLL_PRI;
    if (r & POLLERR)
        out |= SLIRP_POLL_ERR;
    if (r & POLLHUP)
        out |= SLIRP_POLL_HUP;
    return out;
}

const SlirpCb callbacks = {
    .send_packet = send_packet,
    .guest_error = guest_error,
    .clock_get_ns = clock_get_ns,
    .timer_new = timer_new,
    .timer_free = timer_free,
    .timer_mod = timer_mod,
    .register_poll_fd = register_poll_fd,
    .unregister_poll_fd = unregister_poll_fd,
    .notify = notify,
    .init_completed = nullptr,
    .timer_new_opaque = nullptr,
};

void wake(SimSlirp* s) {
    const char c = 1;
    ssize_t w = write(s->wake_pipe[1], &c, 1);
    (void)w;
}

void run(SimSlirp* s) {
    std::unique_lock<std::mutex> lock(s->slirp_mutex);
    for (;;) {
        std::deque<std::vector<uint8_t>> frames;
        {
            std::lock_guard<std::mutex> guard(s->input_mutex);
            // Swapping empties the queue in one short step, and the frames are then fed to slirp
            // without input_mutex held.
            frames.swap(s->input_queue);
        }
        for (const auto& f : frames)
            slirp_input(s->slirp, f.data(), (int)f.size());

        // The same monotonic clock that clock_get_ns gives slirp, so the expiry times slirp sets
        // can be compared with it.
        const int64_t now_ms = now_ns() / 1000000;
        // Walks by index because a callback may create a timer, and the push_back could invalidate
        // iterators.
        for (size_t i = 0; i < s->timers.size(); i++) {
            SimSlirp::Timer* t = s->timers[i];
            if (t->expire_ms >= 0 && t->expire_ms <= now_ms) {
                // Disarmed before the call, so that a callback which arms its timer again keeps
                // the new expiry.
                t->expire_ms = -1;
                t->cb(t->opaque);
            }
        }

        // Upper limit in milliseconds, which slirp and the armed timers can shorten. With now_ms
        // 5000 and a timer at 5030 the poll waits at most 30 ms; an overdue timer makes it 0.
        uint32_t timeout = 100;
        s->pollfds.clear();
        s->pollfds.push_back({s->wake_pipe[0], POLLIN, 0});
        slirp_pollfds_fill(s->slirp, &timeout, add_poll, s);
        for (SimSlirp::Timer* t : s->timers)
            if (t->expire_ms >= 0) {
                const int64_t left = t->expire_ms - now_ms;
                if (left < (int64_t)timeout)
                    timeout = left < 0 ? 0 : (uint32_t)left;
            }
        // Released only for the wait, which lets sim_slirp_input_now enter slirp while this thread
        // sleeps.
        lock.unlock();
        const int r = poll(s->pollfds.data(), s->pollfds.size(), (int)timeout);
        lock.lock();
        if (s->pollfds[0].revents & POLLIN) {
            char drain[64];
            // Empties the pipe, so that many wakes cost one pass; the non-blocking read ends the
            // loop once nothing is left.
            while (read(s->wake_pipe[0], drain, sizeof(drain)) > 0) {
            }
        }
        slirp_pollfds_poll(s->slirp, r < 0, get_revents, s);
    }
}

} // namespace

SimSlirp* sim_slirp_new(const SlirpConfig* config, SimSlirpOutput output, void* ctx) {
    SimSlirp* s = new SimSlirp;
    s->output = output;
    s->ctx = ctx;
    // Non-blocking on both ends: the drain loop must end on an empty pipe, and wake must not block
    // on a full one, where a wake-up is already pending.
    if (pipe2(s->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        delete s;
        return nullptr;
    }
    s->slirp = slirp_new(config, &callbacks, s);
    if (s->slirp == nullptr) {
        close(s->wake_pipe[0]);
        close(s->wake_pipe[1]);
        delete s;
        return nullptr;
    }
    return s;
}

bool sim_slirp_add_tcp_forward(SimSlirp* s, struct in_addr host_addr, uint16_t host_port,
                               struct in_addr guest, uint16_t guest_port) {
    std::lock_guard<std::mutex> guard(s->slirp_mutex);
    return slirp_add_hostfwd(s->slirp, 0, host_addr, host_port, guest, guest_port) == 0;
}

void sim_slirp_run(SimSlirp* s) {
    // run has no exit, so the instance must stay allocated for the rest of the process.
    std::thread(run, s).detach();
}

void sim_slirp_input(SimSlirp* s, const uint8_t* frame, size_t size) {
    if (s == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(s->input_mutex);
        // Bounds the memory used when the thread falls behind; a dropped frame returns without a
        // wake.
        if (s->input_queue.size() > 1024)
            return;
        s->input_queue.emplace_back(frame, frame + size);
    }
    wake(s);
}

void sim_slirp_input_now(SimSlirp* s, const uint8_t* frame, size_t size) {
    if (s == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(s->slirp_mutex);
        // Bypasses input_queue, so this frame overtakes any that are still waiting there.
        slirp_input(s->slirp, frame, (int)size);
    }
    /* What the frame changed (a new socket, data to send) joins the next poll. */
    wake(s);
}

uint16_t sim_slirp_choose_port(const char* key) {
    if (const char* kept = getenv(key))
        return (uint16_t)atoi(kept);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    // The port in `a` is still 0, which makes the kernel pick a free one; getsockname then tells
    // which.
    if (bind(fd, (sockaddr*)&a, sizeof(a)) == 0) {
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
    }
    close(fd);
    // A failed bind returns 0 and stores nothing, so a later call tries again.
    if (port)
        setenv(key, std::to_string(port).c_str(), 1);
    return port;
}
