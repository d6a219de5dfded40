/*
 * Drives the shell server end to end through real lwIP sockets on the loopback interface, and
 * checks its accept rule directly. The two connection tests share one server, started once per
 * process, and run their blocking client in a Runner thread while the test thread moves time
 * forward. One makes tcp_write fail at intervals to test the output path; the other hands pbuf
 * chains straight to the server's receive callback to test the input path. Both end by waiting for
 * the connection to give its slot back, so no shell carries over into the next test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <applications.h>
#include <cli/cli_registry.h>
#include <cli_commands.h>
#include <core/kernel.h>
#include <lwip_test_harness.h>
#include <network.h>
#include <record.h>

#include "cli_socket.h"

#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

using lwip_test::advance_until;
using lwip_test::run_in_thread;
using lwip_test::Runner;

/* Every third write fails as if the stack were out of memory, while `failing` is set. */
static std::atomic<bool> failing{false};
static std::atomic<unsigned> write_calls{0};
static std::atomic<unsigned> write_failures{0};
// The __real_ and __wrap_ names follow the GNU linker's --wrap convention: calls to tcp_write land
// in the wrapper, which passes on those it does not fail.
extern "C" err_t __real_tcp_write(struct tcp_pcb* pcb, const void* data, u16_t len, u8_t flags);
extern "C" err_t __wrap_tcp_write(struct tcp_pcb* pcb, const void* data, u16_t len, u8_t flags) {
    // The short circuit counts calls only while failing is set, so of six such calls the third and
    // sixth return ERR_MEM. Nothing is queued then, and cli_socket_write_out has to keep its bytes
    // for a later try.
    if (failing && ++write_calls % 3 == 0) {
        write_failures++;
        return ERR_MEM;
    }
    return __real_tcp_write(pcb, data, len, flags);
}

namespace {

void start_server() {
    static bool started = false;
    // A second start would bind the same port again, and the listen job checks that bind.
    if (started)
        return;
    started = true;
    static int loader = 0;
    ruvo_record_create("loader", &loader);
    // The registry record comes before the server, because each connection thread opens RECORD_CLI
    // for its shell.
    run_in_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        velmora_cli_commands_register(registry);
        ruvo_record_create(RECORD_CLI, registry);
    });
    run_in_thread(network_on_system_start, "Hook thread");
    run_in_thread(cli_socket_on_system_start, "Hook thread");
}

/* A client on the device's own loopback interface. */
class LoopbackClient {
  public:
    // The per-thread network setup is undone in the destructor, so a client must be created and
    // destroyed on the same thread.
    LoopbackClient() {
        network_init_current_thread();
        fd_ = lwip_socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address = {};
        address.sin_len = sizeof(address);
        address.sin_family = AF_INET;
        address.sin_port = PP_HTONS(CLI_SOCKET_PORT);
        address.sin_addr.s_addr = PP_HTONL(INADDR_LOOPBACK);
        EXPECT_EQ(lwip_connect(fd_, (struct sockaddr*)&address, sizeof(address)), 0);
    }
    ~LoopbackClient() {
        lwip_close(fd_);
        network_deinit_current_thread();
    }
    void write(const std::string& text) {
        size_t done = 0;
        // lwip_send may take only part of the text; the loop sends the rest. A failed assertion
        // leaves only this method, not the calling test.
        while (done < text.size()) {
            int n = lwip_send(fd_, text.data() + done, text.size() - done, 0);
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
    }
    // Returns everything up to and including the first suffix and keeps the rest for the next
    // call: "a\r\n>: b" read up to PROMPT gives "a\r\n>: " and leaves "b". Searching the collected
    // text finds a suffix split across two receives. On close or error it returns what has
    // arrived, without the suffix.
    std::string read_until(const std::string& suffix) {
        while (received_.find(suffix) == std::string::npos) {
            char buffer[512];
            int n = lwip_recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            received_.append(buffer, (size_t)n);
        }
        size_t at = received_.find(suffix);
        if (at == std::string::npos)
            return received_;
        std::string out = received_.substr(0, at + suffix.size());
        received_.erase(0, at + suffix.size());
        return out;
    }

  private:
    int fd_ = -1;
    std::string received_;
};

const std::string PROMPT = "\r\n>: ";

TEST(CliSocket, OutputSurvivesFailingWritesWholeAndInOrder) {
    start_server();
    std::atomic<int> mismatches{0};
    std::string first_bad;
    Runner client([&] {
        LoopbackClient c;
        std::string banner = c.read_until(PROMPT);
        EXPECT_NE(banner.find("Run `help`"), std::string::npos);
        failing = true;
        for (int i = 0; i < 200; i++) {
            std::string text = "line " + std::to_string(i) + " " + std::string(100, 'a' + i % 26);
            c.write("echo " + text + "\r");
            std::string got = c.read_until(PROMPT);
            std::string expected = "echo " + text + "\r\n" + text + "\r\n" + PROMPT;
            // The counter moves only on a mismatch, so first_bad keeps the earliest one.
            if (got != expected && mismatches++ == 0)
                first_bad = got;
        }
        failing = false;
        c.write("exit\r");
        EXPECT_EQ(c.read_until("\r\n"), "exit\r\n");
    });
    ASSERT_TRUE(client.wait(600000));
    EXPECT_EQ(mismatches.load(), 0) << first_bad;
    // Shows that the injected failures really happened; without them the comparison would prove
    // little.
    EXPECT_GT(write_failures.load(), 50u);
    EXPECT_TRUE(advance_until([] { return cli_socket_client_count() == 0; }, 10000));
}

/* Peer input as the stack may hand it over: chains with empty buffers at the start, inside and
 * at the end (a trimmed overlap of a reassembled segment leaves its first buffers empty). Each
 * chain goes to the shell's receive callback on the TCP/IP thread and comes back as one
 * command's output. */
struct pbuf* chain_of(const std::vector<std::string>& pieces) {
    struct pbuf* chain = nullptr;
    for (const std::string& piece : pieces) {
        // An empty piece still gets a buffer of length 0. The pieces of "echo third\r" have
        // lengths 2, 0, 5, 0, 4 and 0, so the chain's total length is 11. pbuf_cat hands each tail
        // over to the chain, leaving one reference to pass on or free.
        struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)piece.size(), PBUF_RAM);
        if (!piece.empty())
            pbuf_take(p, piece.data(), (u16_t)piece.size());
        if (chain == nullptr)
            chain = p;
        else
            pbuf_cat(chain, p);
    }
    return chain;
}

struct DeliverJob {
    struct pbuf* chain;
    std::atomic<bool> done{false};
    bool delivered = false;
};

void deliver_to_shell(void* arg) {
    DeliverJob* job = (DeliverJob*)arg;
    // The list belongs to the TCP/IP thread, hence the callback. Both ends of a loopback
    // connection are in it; the local port picks the server's end. The first match wins, so only
    // one shell may be connected.
    for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->local_port == CLI_SOCKET_PORT && pcb->state == ESTABLISHED && (pcb->recv) != nullptr &&
            pcb->callback_arg != nullptr) {
            /* Parenthesised: the sockets' own recv is a macro. */
            (pcb->recv)(pcb->callback_arg, pcb, job->chain, ERR_OK);
            job->delivered = true;
            break;
        }
    }
    // A delivered chain belongs to the receive callback; only an undelivered one is freed here.
    if (!job->delivered)
        pbuf_free(job->chain);
    // Set last: the job lives on the waiting thread's stack and may vanish once done is seen.
    job->done = true;
}

TEST(CliSocket, ChainsWithEmptyBuffersReachTheShellWhole) {
    start_server();
    const std::vector<std::vector<std::string>> chains = {
        {"", "echo first\r"},
        {"", "", "", "echo sec", "ond\r"},
        {"ec", "", "ho th", "", "ird\r", ""},
        {"echo fourth\r", "", ""},
    };
    const char* const words[] = {"first", "second", "third", "fourth"};
    Runner client([&] {
        LoopbackClient c;
        // The prompt proves the attach job has run, so the chains meet cli_socket_recv and not the
        // early callback that only keeps input.
        c.read_until(PROMPT);
        for (size_t i = 0; i < chains.size(); i++) {
            DeliverJob job;
            job.chain = chain_of(chains[i]);
            ASSERT_EQ(tcpip_callback(deliver_to_shell, &job), ERR_OK);
            while (!job.done)
                ruvo_delay_tick(1);
            ASSERT_TRUE(job.delivered);
            const std::string word = words[i];
            EXPECT_EQ(c.read_until(PROMPT), "echo " + word + "\r\n" + word + "\r\n" + PROMPT);
        }
        /* The stack still carries the connection's own input. */
        c.write("echo after\r");
        EXPECT_EQ(c.read_until(PROMPT), "echo after\r\nafter\r\n" + PROMPT);
        c.write("exit\r");
        EXPECT_EQ(c.read_until("\r\n"), "exit\r\n");
    });
    /* A receive path that never returns keeps the TCP/IP thread running: the device never
     * comes to rest between two ticks. */
    for (uint32_t tick = 0; tick < 20000 && !client.done(); tick++) {
        ASSERT_TRUE(host_time_settle(5000)) << "a thread keeps running";
        host_time_advance(1);
    }
    ASSERT_TRUE(client.done());
    EXPECT_TRUE(advance_until([] { return cli_socket_client_count() == 0; }, 10000));
}

TEST(CliSocket, AcceptRule) {
    const uint32_t loopback = PP_HTONL(0x7F000001UL);
    const uint32_t usb_device = PP_HTONL(0x0A000414UL); /* 10.0.4.20 */
    const uint32_t usb_host = PP_HTONL(0x0A000415UL);   /* 10.0.4.21, a pool address */
    const uint32_t wifi_device = PP_HTONL(0x0A00020FUL);
    const uint32_t wifi_peer = PP_HTONL(0x0A000202UL);
    struct Case {
        CliSocketPeer peer;
        bool accepted;
    } cases[] = {
        {{loopback, loopback, usb_device, false, false}, true},
        {{usb_host, usb_device, usb_device, true, false}, true},
        /* Pool numbers that came in on another interface are somebody else. */
        {{usb_host, wifi_device, usb_device, true, false}, false},
        {{usb_host, usb_device, 0, true, false}, false},
        {{wifi_peer, wifi_device, usb_device, false, false}, false},
        {{wifi_peer, wifi_device, usb_device, false, true}, true},
        {{usb_host, wifi_device, usb_device, true, true}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli_socket_peer_allowed(&c.peer), c.accepted);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    lwip_test::start_kernel();
    return RUN_ALL_TESTS();
}
