/*
 * Answers one-line text commands over a Unix socket and holds the client end of the same exchange.
 * A detached accept thread gives each connection a detached thread of its own, which cuts the byte
 * stream into lines, looks the first word up in the command table and sends back one line, so
 * handlers of different connections can run at the same time. Starting probes the path with the
 * client code before taking it over; stopping closes the listening socket and removes its path. A
 * count of due answers, under one mutex, lets a thread that ends the process wait until replies
 * are out.
 */
#include "control.h"
#include "sim_console.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* Read by the accept thread while the main thread (or a reset) stops the server. */
std::atomic<int> g_listen_fd{-1};
std::string g_socket_path;
// Set by the stop and not cleared again, so the accept loop ends for good.
std::atomic<bool> g_stopping{false};

/* Commands taken but not yet answered: the process waits for their answers before it ends on its
 * own (a power cut that a command set off on another thread), so a client never reads a closed
 * connection for a command that took effect. */
std::mutex g_answer_mutex;
std::condition_variable g_answer_cv;
int g_answers_due = 0;
thread_local bool t_serving = false;

// Pairs with answer_out: the count goes up before the handler runs and comes down after the send,
// whether or not that send succeeded.
void answer_taken() {
    std::lock_guard<std::mutex> lock(g_answer_mutex);
    g_answers_due++;
}

void answer_out() {
    std::lock_guard<std::mutex> lock(g_answer_mutex);
    g_answers_due--;
    g_answer_cv.notify_all();
}

constexpr size_t kMaxLine = 4096;
constexpr int kClientTimeoutMs = 30000;

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

bool fill_address(const std::string& path, sockaddr_un* addr) {
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // An equal length is refused too, which keeps a final zero: with Linux's 108-byte sun_path the
    // longest path taken is 107 bytes.
    if (path.size() >= sizeof(addr->sun_path))
        return false;
    memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // A send may take only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a vanished peer into an error return, where a SIGPIPE would by default end the
        // process.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

/* Serves one connection: any number of lines, one answer each. */
void serve_client(int fd) {
    t_serving = true;
    std::string buffer;
    char chunk[512];
    for (;;) {
        size_t nl;
        // Bytes after a newline stay in `buffer`, so several commands sent at once are answered in
        // order. The limit is tested only while no newline is there: 4096 bytes still allow one
        // more read, 4097 end the connection.
        while ((nl = buffer.find('\n')) == std::string::npos) {
            if (buffer.size() > kMaxLine) {
                write_all(fd, "ERR line too long\n");
                close(fd);
                return;
            }
            ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                close(fd);
                return;
            }
            buffer.append(chunk, (size_t)n);
        }
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        bool quit_after = false;
        void (*then)(void) = nullptr;
        answer_taken();
        bool sent = write_all(fd, control_execute(line, &quit_after, &then) + "\n");
        answer_out();
        // The connection is closed before the call because `then` may end the process. It takes
        // precedence over quit_after when a reply sets both.
        if (then) {
            shutdown(fd, SHUT_WR);
            close(fd);
            then();
            return;
        }
        if (quit_after) {
            close(fd);
            control_request_quit();
            return;
        }
        if (!sent)
            break;
    }
    close(fd);
}

void accept_loop() {
    while (!g_stopping) {
        const int listen_fd = g_listen_fd;
        if (listen_fd < 0)
            return;
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            if (g_stopping)
                return;
            continue;
        }
        std::thread(serve_client, fd).detach();
    }
}

} // namespace

void control_wait_for_answers(int max_real_ms) {
    std::unique_lock<std::mutex> lock(g_answer_mutex);
    /* A command's own thread cannot wait for its own answer. */
    const int own = t_serving ? 1 : 0;
    // With two commands in work, one of them calling here goes on at a count of 1; a thread that
    // serves none waits for 0. When the time runs out the caller goes on with answers still due.
    g_answer_cv.wait_for(lock, std::chrono::milliseconds(max_real_ms), [own] {
        return g_answers_due <= own;
    });
}

std::string control_client_line(const std::vector<std::string>& words, const std::string& cwd) {
    std::vector<std::string> out = words;
    if (!out.empty()) {
        for (const auto& c : control_commands()) {
            // In /home/u, `capture front a.png` becomes `capture front /home/u/a.png`. The size
            // test keeps a bare command name from being taken for a path, and a cwd of `/` adds no
            // second slash.
            if (out[0] == c.name && c.path_arg == ControlPathLast && out.size() > 1 &&
                !out.back().empty() && out.back()[0] != '/')
                out.back() = (cwd == "/" ? "" : cwd) + "/" + out.back();
        }
    }
    std::string line;
    for (const auto& w : out) {
        if (!line.empty())
            line += ' ';
        line += w;
    }
    return line;
}

/* A word as it may be echoed in an answer: control bytes and non-ASCII as \xNN. */
std::string printable(const std::string& word) {
    std::string out;
    for (unsigned char c : word) {
        if (c >= 0x20 && c < 0x7F) {
            out += (char)c;
        } else {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// The handler gets the words after the name. For an empty or unknown command the two
// out-parameters are left untouched, so the caller must preset them, as serve_client does.
std::string control_execute(const std::string& line, bool* quit_after, void (**then)(void)) {
    std::vector<std::string> words = split_words(line);
    if (words.empty())
        return "ERR empty command";
    for (const auto& c : control_commands()) {
        if (words[0] == c.name) {
            ControlReply r = c.handler(std::vector<std::string>(words.begin() + 1, words.end()));
            if (quit_after)
                *quit_after = r.quit_after;
            if (then)
                *then = r.then;
            std::string head = r.ok ? "OK" : "ERR";
            return r.text.empty() ? head : head + " " + r.text;
        }
    }
    return "ERR unknown command: " + printable(words[0]);
}

bool control_server_start(const std::string& socket_path, std::string* error) {
    sockaddr_un addr;
    if (!fill_address(socket_path, &addr))
        return *error = "control socket path too long: " + socket_path, false;
    std::string probe;
    // Probing comes before the unlink, which would otherwise take the path away from a running
    // simulator. A socket file that gives no answer is removed, since bind fails on an existing
    // path.
    if (control_client_send(socket_path, "time", &probe)) {
        return *error = "a simulator already runs on this data folder", false;
    }
    unlink(socket_path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return *error = strerror(errno), false;
    if (bind(fd, (sockaddr*)&addr, sizeof(addr)) != 0 || listen(fd, 8) != 0) {
        *error = std::string("cannot listen on ") + socket_path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    // Must be set before the accept thread starts, because that thread returns at once on a
    // negative descriptor.
    g_listen_fd = fd;
    g_socket_path = socket_path;
    const size_t slash = socket_path.rfind('/');
    control_files_set_data_folder(slash == std::string::npos ? "." : socket_path.substr(0, slash));
    std::thread(accept_loop).detach();
    return true;
}

void control_server_stop() {
    g_stopping = true;
    // The exchange lets only one caller close the descriptor. The shutdown wakes a thread blocked
    // in accept on Linux, and g_stopping, already set, then makes the loop return.
    const int fd = g_listen_fd.exchange(-1);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    if (!g_socket_path.empty())
        unlink(g_socket_path.c_str());
}

ControlClientResult control_client_exchange(
    const std::string& socket_path, const std::string& line, std::string* answer, int timeout_ms
) {
    sockaddr_un addr;
    if (!fill_address(socket_path, &addr))
        return ControlClientNoSimulator;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ControlClientNoSimulator;
    if (connect(fd, (sockaddr*)&addr, sizeof(addr)) != 0 || !write_all(fd, line + "\n")) {
        close(fd);
        return ControlClientNoSimulator;
    }
    answer->clear();
    bool said_busy = false;
    char c;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The wait starts afresh for each byte, so the timeout limits silence, not the whole
        // exchange. A negative timeout polls in slices of 30 s and goes on after each.
        const int r = poll(&p, 1, timeout_ms < 0 ? kClientTimeoutMs : timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0 && timeout_ms < 0) {
            if (!said_busy)
                sim_console_printf("zolt-sim: the simulator is busy with the command; waiting\n");
            said_busy = true;
            continue;
        }
        if (r <= 0)
            break;
        ssize_t n = recv(fd, &c, 1, 0);
        // A connection that closes before the newline counts as no answer, though `answer` may
        // then hold part of a line.
        if (n <= 0 || c == '\n') {
            close(fd);
            return n > 0 ? ControlClientAnswered : ControlClientNoAnswer;
        }
        answer->push_back(c);
    }
    close(fd);
    return ControlClientNoAnswer;
}

bool control_client_send(
    const std::string& socket_path, const std::string& line, std::string* answer
) {
    return control_client_exchange(socket_path, line, answer, kClientTimeoutMs) ==
           ControlClientAnswered;
}

void control_request_quit() {
    kill(getpid(), SIGTERM);
}
