/* One streamed frame as screen streaming makes it, on the firmware's own libraries over the TCP/IP
 * stack's loopback interface: the frame copied under a lock (the GUI lock's stand-in), the back
 * display's 8-bit grey taken to 4 bits, run-length compressed, the client woken through the
 * networking library, framed as a WebSocket binary message and sent. `screen_stream_frame` is all
 * of it on the server's thread, so callgrind can count it alone; a client thread of the probe
 * reads the frames. */

#include <lwip_loopback.h>

#include <http_api_streaming.h>
#include <mongoose.h>
#include <network.h>
#include <rle/compress_rle.h>

#include <mutex.h>
#include <record.h>
#include <ruvo.h>
#include <thread.h>

#include <atomic>
#include <future>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

constexpr uint16_t kPort = 8080;
constexpr size_t kCompressedSize = 7000; /* as the streaming resource */
constexpr size_t kBackL8Size = 160 * 80;

struct Probe {
    int frames = 0;
    int display = 0;               /* 0 front, 1 back */
    std::vector<uint8_t> back_l8;  /* the back display's frame buffer */
    std::vector<uint8_t> front;    /* the front display's */
    RuvoMutex* gui_lock = nullptr; /* the GUI lock's stand-in */
    uint8_t raw[STREAM_BACK_FRAME_SIZE] = {};
    uint8_t compressed[kCompressedSize] = {};
    size_t compressed_size = 0;
    mg_mgr mgr = {};
    mg_connection* client = nullptr; /* the upgraded connection */
    std::atomic<size_t> received{0};
    size_t sent = 0; /* bytes of WebSocket messages handed to the connection */
    std::promise<bool> listening;
    std::promise<bool> done;
};

namespace {

void on_event(mg_connection* c, int ev, void* ev_data) {
    Probe* probe = static_cast<Probe*>(c->fn_data);
    if (ev == MG_EV_HTTP_MSG) {
        mg_ws_upgrade(c, static_cast<mg_http_message*>(ev_data), nullptr);
    } else if (ev == MG_EV_WS_OPEN) {
        probe->client = c;
    } else if (ev == MG_EV_WAKEUP && probe->compressed_size > 0) {
        probe->sent += mg_ws_send(c, probe->compressed, probe->compressed_size, WEBSOCKET_OP_BINARY);
    }
}

} // namespace

/* What the frame thread and the server thread do for one frame of `display` (0 front, 1 back),
 * until the connection has handed every byte to the stack. */
extern "C" __attribute__((noinline)) void screen_stream_frame(Probe* probe, int display) {
    ruvo_mutex_acquire(probe->gui_lock, RuvoWaitForever);
    if (display == 0)
        memcpy(probe->raw, probe->front.data(), STREAM_FRONT_FRAME_SIZE);
    else
        back_buffer_l8_to_l4(probe->back_l8.data(), probe->raw);
    ruvo_mutex_release(probe->gui_lock);
    size_t size = 0;
    const bool compressed =
        rle_compress(probe->raw, display == 0 ? STREAM_FRONT_FRAME_SIZE : STREAM_BACK_FRAME_SIZE,
                     probe->compressed, kCompressedSize, display == 0 ? 3 : 2, &size);
    probe->compressed_size = compressed ? size : 0;
    const size_t before = probe->sent;
    if (compressed)
        mg_wakeup(&probe->mgr, probe->client->id, nullptr, 0);
    while (compressed && (probe->sent == before || probe->client->send.len > 0))
        mg_mgr_poll(&probe->mgr, 1);
}

namespace {

int32_t server_body(void* context) {
    Probe* probe = static_cast<Probe*>(context);
    ruvo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    mg_mgr_init(&probe->mgr);
    bool ok = mg_wakeup_init(&probe->mgr) &&
              mg_http_listen(&probe->mgr, "http://127.0.0.1:8080", on_event, probe) != nullptr;
    probe->listening.set_value(ok);
    while (ok && probe->client == nullptr)
        mg_mgr_poll(&probe->mgr, 10);
    for (int i = 0; ok && i < probe->frames; i++)
        screen_stream_frame(probe, probe->display);
    /* Until the reader has every byte. */
    while (ok && probe->received < probe->sent)
        mg_mgr_poll(&probe->mgr, 10);
    mg_mgr_free(&probe->mgr);
    network_deinit_current_thread();
    ruvo_record_close(RECORD_NETWORK);
    probe->done.set_value(ok);
    return 0;
}

/* A plain WebSocket client on the stack: the upgrade request, then everything read and dropped. */
int32_t client_body(void* context) {
    Probe* probe = static_cast<Probe*>(context);
    ruvo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_len = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(kPort);
    address.sin_addr.s_addr = lwip_htonl(INADDR_LOOPBACK);
    const char request[] = "GET /api/screen/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n";
    if (s >= 0 && connect(s, (struct sockaddr*)&address, sizeof(address)) == 0 &&
        send(s, request, sizeof(request) - 1, 0) == (ssize_t)(sizeof(request) - 1)) {
        /* The upgrade's answer, then the messages. */
        char buffer[4096];
        size_t head = 0;
        for (;;) {
            ssize_t got = recv(s, buffer, sizeof(buffer), 0);
            if (got <= 0)
                break;
            if (head == 0) {
                const char* end = (const char*)memmem(buffer, (size_t)got, "\r\n\r\n", 4);
                if (end == nullptr)
                    continue;
                head = (size_t)(end + 4 - buffer);
                probe->received += (size_t)got - head;
            } else {
                probe->received += (size_t)got;
            }
        }
    }
    if (s >= 0)
        closesocket(s);
    network_deinit_current_thread();
    ruvo_record_close(RECORD_NETWORK);
    return 0;
}

bool read_file(const char* path, std::vector<uint8_t>* out, size_t size) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    out->assign(size, 0);
    const size_t n = fread(out->data(), 1, size, f);
    fclose(f);
    return n == size;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (strcmp(argv[2], "front") != 0 && strcmp(argv[2], "back") != 0)) {
        fprintf(stderr, "usage: screen_stream_probe <frames> front|back <back 160x80 8-bit grey> <front 72x16 RGB>\n");
        return 2;
    }
    Probe* probe = new Probe();
    probe->frames = atoi(argv[1]);
    probe->display = strcmp(argv[2], "back") == 0 ? 1 : 0;
    if (!read_file(argv[3], &probe->back_l8, kBackL8Size) ||
        !read_file(argv[4], &probe->front, STREAM_FRONT_FRAME_SIZE)) {
        fprintf(stderr, "cannot read the frames\n");
        return 1;
    }

    lwip_loopback_start();

    probe->gui_lock = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    auto listening = probe->listening.get_future();
    auto done = probe->done.get_future();
    RuvoThread* server = ruvo_thread_alloc_ex("WebSrv", 8192, server_body, probe);
    ruvo_thread_start(server);
    if (!listening.get()) {
        fprintf(stderr, "cannot listen\n");
        return 1;
    }
    RuvoThread* client = ruvo_thread_alloc_ex("BenchRx", 8192, client_body, probe);
    ruvo_thread_start(client);
    if (!done.get()) {
        fprintf(stderr, "streaming failed\n");
        return 1;
    }
    printf("%d frames, %zu bytes\n", probe->frames, probe->received.load());
    fflush(stdout);
    /* The client and the stack's threads end with the process. */
    _exit(0);
}
