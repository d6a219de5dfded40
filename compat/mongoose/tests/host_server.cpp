/*
 * Supplies the clock, random, log and entropy hooks, backed by process-wide state that tests set
 * or read through the mg_test functions. A Server polls its manager on a thread of its own; other
 * threads reach it by queueing closures with run, which the loop executes after each poll of at
 * most 10 ms. Client is a raw socket whose short receive timeout lets its read loops check their
 * deadlines. The remaining functions find ports and start, probe and end helper processes.
 */
#include "host_server.h"

#include <mbedtls_external_rng.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <ctime>
#include <cstring>
#include <random>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// Atomic because the hooks read these on server threads while a test changes them on its own.
std::atomic<bool> manual{false};
std::atomic<uint64_t> manual_now{0};
std::atomic<int> entropy_count{0};
std::mutex log_lock;
// Guarded by log_lock. It is not cleared between tests, so log_text returns what the whole process
// has logged.
std::string log_buffer;

uint64_t real_ms() {
    // The steady clock keeps timers unaffected when the host's wall clock is changed.
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()
    )
        .count();
}
} // namespace

extern "C" uint64_t mg_millis(void) {
    return manual ? manual_now.load() : real_ms();
}

extern "C" bool mg_random(void* buf, size_t len) {
    static std::mutex lock;
    // A fixed seed gives the same byte sequence in every run. The engine is shared by the callers,
    // hence the lock.
    static std::mt19937 engine(12345);
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < len; i++) {
        static_cast<uint8_t*>(buf)[i] = (uint8_t)engine();
    }
    return true;
}

extern "C" void mg_log_prefix(int level, const char* file, int line, const char* fname) {
    (void)file;
    char text[128];
    snprintf(text, sizeof(text), "[%d] %s:%d ", level, fname, line);
    std::lock_guard<std::mutex> guard(log_lock);
    log_buffer += text;
}

extern "C" void mg_log(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // The library's own formatter, since its format strings may use specifiers that the standard
    // printf lacks. A message is cut at 511 characters.
    mg_vsnprintf(text, sizeof(text), fmt, &ap);
    va_end(ap);
    std::lock_guard<std::mutex> guard(log_lock);
    log_buffer += text;
    log_buffer += "\n";
}

extern "C" int
mbedtls_psa_external_get_random(void* context, uint8_t* output, size_t output_size, size_t* output_length) {
    (void)context;
    // Counts calls, failed ones included.
    entropy_count++;
    FILE* f = fopen("/dev/urandom", "rb");
    size_t n = f == nullptr ? 0 : fread(output, 1, output_size, f);
    if (f != nullptr) {
        fclose(f);
    }
    *output_length = n;
    // A short read is a failure, though output_length still tells how many bytes came.
    return n == output_size ? 0 : -1;
}

/* The device clock of the TLS client: the host's unless a test sets one. */
std::atomic<int64_t> device_time_override{0};
std::atomic<bool> device_time_set{true};

extern "C" int64_t mbedtls_device_time(void) {
    int64_t t = device_time_override.load();
    return t != 0 ? t : (int64_t)time(nullptr);
}

extern "C" bool mbedtls_device_time_is_set(void) {
    return device_time_set.load();
}

namespace mg_test {

// The two settings are independent: a test can give a time and still have the clock count as not
// set.
void set_device_time(int64_t seconds, bool is_set) {
    device_time_override = seconds;
    device_time_set = is_set;
}

void use_manual_clock(uint64_t start) {
    // The time is stored before the switch, so a thread that sees manual mode also sees the new
    // start.
    manual_now = start;
    manual = true;
}
void advance_clock(uint64_t ms) {
    manual_now += ms;
}
void use_real_clock() {
    manual = false;
}
int entropy_calls() {
    return entropy_count.load();
}
std::string log_text() {
    std::lock_guard<std::mutex> guard(log_lock);
    return log_buffer;
}

Server::Server(Handler handler, bool http) : handler_(std::move(handler)) {
    // Started in the body and not in the initializer list: thread_ is declared before stop_, lock_
    // and jobs_, which the thread uses and which must exist by then.
    thread_ = std::thread([this, http] {
        mg_mgr_init(&mgr_);
        mg_wakeup_init(&mgr_);
        // Port 0 lets the kernel choose; the real port is then read from the listener's local
        // address, in network order.
        mg_connection* lc = http ? mg_http_listen(&mgr_, "http://127.0.0.1:0", on_event, this)
                                 : mg_listen(&mgr_, "tcp://127.0.0.1:0", on_event, this);
        {
            // Stored under the lock so the constructor cannot miss the notification between
            // testing port_ and going to sleep. A failed listen leaves port_ at 0, and the
            // constructor returns after its 10 seconds.
            std::lock_guard<std::mutex> guard(lock_);
            port_ = lc == nullptr ? 0 : ntohs(lc->loc.port);
        }
        ready_.notify_all();
        while (!stop_) {
            mg_mgr_poll(&mgr_, 10);
            std::vector<std::function<void()>> jobs;
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Taken out under the lock but run without it, so other threads can queue more
                // work while a job runs.
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) {
                job();
            }
        }
        // Freed on the polling thread, so the handler's last events arrive there too.
        mg_mgr_free(&mgr_);
    });
    std::unique_lock<std::mutex> guard(lock_);
    ready_.wait_for(guard, std::chrono::seconds(10), [this] { return port_ != 0; });
}

Server::~Server() {
    // Noticed after the current poll and its jobs. Once join returns no handler runs, so objects
    // the handler refers to must live until then.
    stop_ = true;
    thread_.join();
}

void Server::on_event(mg_connection* c, int ev, void* ev_data) {
    // Accepted connections inherit fn_data from the listener. A handler must leave it alone, or
    // the next event finds no Server here.
    Server* self = static_cast<Server*>(c->fn_data);
    if (self->handler_) {
        self->handler_(c, ev, ev_data);
    }
}

// Call it from another thread than the server's: the job is run by the loop that the caller would
// be holding up.
void Server::run(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back([&] {
            fn();
            // Set after fn returns, so what fn wrote is visible to the caller once it sees the
            // flag.
            done = true;
        });
    }
    for (int i = 0; i < 10000 && !done; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool Server::wait_for(const std::function<bool()>& done, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        bool result = false;
        // The condition runs as a job between polls, so it may read connection state without a
        // lock.
        run([&] { result = done(); });
        if (result) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

Client::Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 100000 microseconds: a silent peer makes recv fail with EAGAIN after 100 ms, and the read
    // loops get to look at the clock.
    struct timeval tv = {0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (connect(fd_, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Client::~Client() {
    close();
}

void Client::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Carries on after partial sends: if 4 of 10 bytes are taken, the next call starts at offset 4
// with 6 left. A peer that is gone gives false, not SIGPIPE.
bool Client::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += (size_t)n;
    }
    return true;
}

std::string Client::read_until(const std::function<bool(const std::string&)>& done, double seconds) {
    std::string text;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // `done` is asked first with an empty text, and again after each timeout. The result may hold
    // more than `done` needed, since a whole read is appended.
    while (!done(text) && std::chrono::steady_clock::now() < until) {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n == 0) {
            break;
        }
        if (n > 0) {
            text.append(buf, (size_t)n);
        }
    }
    return text;
}

bool Client::read_to_close(std::string* out, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n == 0) {
            return true;
        }
        // A timeout or an interrupt means the connection is still open, so the loop goes on.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return true; /* reset by the peer */
        }
        if (n > 0 && out != nullptr) {
            out->append(buf, (size_t)n);
        }
    }
    return false;
}

// Stops at the first response that is incomplete or does not start with "HTTP/1.1 ". A 34-byte
// head ending in "Content-Length: 5" puts the next response at 34 + 4 + 5 = 43; with 42 bytes of
// text it is not counted. A head without a length counts as having no body.
size_t count_responses(const std::string& text) {
    size_t count = 0, pos = 0;
    while (true) {
        size_t head_end = text.find("\r\n\r\n", pos);
        if (head_end == std::string::npos || text.compare(pos, 9, "HTTP/1.1 ") != 0) {
            return count;
        }
        std::string head = text.substr(pos, head_end - pos);
        size_t cl = head.find("Content-Length: ");
        size_t body = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        if (head_end + 4 + body > text.size()) {
            return count;
        }
        pos = head_end + 4 + body;
        count++;
    }
}

int run_command(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    char buf[4096];
    size_t n;
    // Read to the end before pclose, so a command with much output does not stall on a full pipe.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        if (out != nullptr) {
            out->append(buf, n);
        }
    }
    int status = pclose(p);
    // A command ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(s, (sockaddr*)&a, sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(s, (sockaddr*)&a, &n);
    // The socket was bound but never connected, so no TIME_WAIT remains and a helper can bind the
    // port at once.
    close(s);
    return ntohs(a.sin_port);
}

// Needs at least the program name. Taking `args` by value gives writable strings that stay alive
// until the spawn call has returned.
int spawn_quiet(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return started ? pid : -1;
}

bool wait_connectable(uint16_t port, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        // A new socket for each try, as one whose connect failed cannot portably be used again.
        // Even with 0 seconds there is one try.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        const bool up = connect(s, (sockaddr*)&a, sizeof(a)) == 0;
        close(s);
        if (up) {
            return true;
        }
        usleep(10000);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

int end_process(int pid) {
    int status = 0;
    // Keeps the -1 of a failed spawn_quiet away from kill, where it would mean every process that
    // may be signalled.
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Blocks until the helper is gone and reaps it. The result is the raw wait status, not an
        // exit code.
        waitpid(pid, &status, 0);
    }
    return status;
}

} // namespace mg_test
