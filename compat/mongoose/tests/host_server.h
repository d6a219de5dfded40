#pragma once

/* Test scaffolding over host sockets: a manager polled on a thread of its own with the test's
 * handler, raw blocking clients, and the hooks the library asks of its user. */

#include <mongoose.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mg_test {

/* The library's clock: real milliseconds unless a test takes it over. */
void use_manual_clock(uint64_t start);
void advance_clock(uint64_t ms);
void use_real_clock();
/* The TLS client's device clock (seconds since 1970, 0: the host's) and whether it counts as
 * set. */
void set_device_time(int64_t seconds, bool is_set = true);
/* Calls of the entropy hook so far. */
int entropy_calls();
/* Everything the library logged so far. */
std::string log_text();

using Handler = std::function<void(mg_connection* c, int ev, void* ev_data)>;

/* A listening manager on 127.0.0.1 (a free port) polled on its own thread. The handler runs on
 * that thread. */
class Server {
  public:
    explicit Server(Handler handler, bool http = true);
    ~Server();
    uint16_t port() const {
        return port_;
    }
    mg_mgr* mgr() {
        return &mgr_;
    }
    /* Runs `fn` on the server thread and waits for it. */
    void run(const std::function<void()>& fn);
    /* Waits (at most `seconds`) until `done` holds, checked on the server thread. */
    bool wait_for(const std::function<bool()>& done, double seconds = 10);

  private:
    static void on_event(mg_connection* c, int ev, void* ev_data);
    Handler handler_;
    mg_mgr mgr_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint16_t> port_{0};
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<std::function<void()>> jobs_;
};

/* A blocking client socket with a receive timeout. */
class Client {
  public:
    explicit Client(uint16_t port);
    ~Client();
    bool connected() const {
        return fd_ >= 0;
    }
    bool send(const std::string& bytes);
    /* Reads until `done` holds for what was read, the peer closes or the timeout passes. */
    std::string read_until(const std::function<bool(const std::string&)>& done, double seconds = 10);
    /* Reads until the peer closes (true) or the timeout passes (false). */
    bool read_to_close(std::string* out, double seconds = 10);
    void close();
    int fd() const {
        return fd_;
    }

  private:
    int fd_ = -1;
};

/* Number of complete HTTP responses (heads with Content-Length and their bodies) in `text`. */
size_t count_responses(const std::string& text);

/* Runs a command; its exit status and standard output. */
int run_command(const std::string& command, std::string* out);

/* Helper processes on the host (openssl s_server, mosquitto). */
std::string read_file(const std::string& path);
/* A loopback port free now (the kernel's pick). */
uint16_t free_port();
/* Starts `args` (looked up on PATH) with its output thrown away; its pid, or -1. */
int spawn_quiet(std::vector<std::string> args);
/* Whether a connection to the loopback `port` is taken within `seconds`: a helper that was
 * just started listens. */
bool wait_connectable(uint16_t port, double seconds = 5);
/* Ends a helper: SIGTERM, then its wait status. */
int end_process(int pid);

} // namespace mg_test
