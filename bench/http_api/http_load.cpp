/* Load for the HTTP bench: N keep-alive clients, each on a connection of its own, send
 * GET /api/version one after the other for a given time and read each whole answer.
 * Usage: http_load <port> <clients> <seconds>; prints "requests <n> seconds <s>", or fails
 * when a client meets an error or an answer that is not 200. */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kRequest[] = "GET /api/version HTTP/1.1\r\nHost: zolt\r\n\r\n";

int open_connection(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    timeval timeout = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&addr, sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* One whole answer: false on an error, a close before its end or a status other than 200. Sets
 * *closes when the server said it closes the connection after it. */
bool read_answer(int fd, std::string* pending, bool* closes) {
    char buffer[4096];
    size_t head_end;
    while ((head_end = pending->find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return false;
        pending->append(buffer, (size_t)n);
    }
    const std::string head = pending->substr(0, head_end);
    if (head.compare(0, 12, "HTTP/1.1 200") != 0)
        return false;
    size_t length = 0;
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        const size_t at = head.find(name);
        if (at != std::string::npos)
            length = strtoul(head.c_str() + at + strlen(name), nullptr, 10);
    }
    *closes = head.find("Connection: close") != std::string::npos;
    while (pending->size() < head_end + 4 + length) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return false;
        pending->append(buffer, (size_t)n);
    }
    pending->erase(0, head_end + 4 + length);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const uint16_t port = (uint16_t)atoi(argv[1]);
    const int clients = atoi(argv[2]);
    const double seconds = atof(argv[3]);
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&] {
            int fd = open_connection(port);
            std::string pending;
            while (fd >= 0 && !failed && Clock::now() < end) {
                bool closes = false;
                if (send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) !=
                        (ssize_t)(sizeof(kRequest) - 1) ||
                    !read_answer(fd, &pending, &closes)) {
                    failed = true;
                    break;
                }
                done++;
                if (closes) {
                    /* the server ends the connection after the answer: a new one, as a
                     * client does */
                    close(fd);
                    pending.clear();
                    fd = open_connection(port);
                }
            }
            if (fd < 0)
                failed = true;
            else
                close(fd);
        });
    }
    for (auto& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) {
        fprintf(stderr, "a client failed after %ld answers\n", done.load());
        return 1;
    }
    printf("requests %ld seconds %.3f\n", done.load(), elapsed);
    return 0;
}
