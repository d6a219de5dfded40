/* The DHCP server over a capture interface: crafted datagrams in, the replies it sends out. */

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include <lwip_test_harness.h>

#include <lwip/inet_chksum.h>
#include <lwip/ip4.h>
#include <lwip/netif.h>
#include <lwip/prot/ip4.h>
#include <lwip/prot/udp.h>
#include <lwip/ip.h>
#include <lwip/tcpip.h>

#include "dhserver.h"

using lwip_test::run_in_thread;

namespace {

using Bytes = std::vector<uint8_t>;

struct Sent {
    uint32_t dest;      /* network order */
    uint16_t src_port;  /* host order */
    uint16_t dest_port; /* host order */
    Bytes payload;      /* the UDP payload */
};

// Gathers each packet the server sends. Tests clear it before a step so that its size counts the
// replies to that step alone.
std::vector<Sent> sent;
struct netif capture;
dhcp_entry_t entries[3];
dhcp_config_t config;

err_t capture_output(struct netif*, struct pbuf* p, const ip4_addr_t*) {
    // The bytes are copied out because the buffer still belongs to the sender after this function
    // returns.
    Bytes packet(p->tot_len);
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, where the UDP header
    // begins.
    const size_t ihl = (packet[0] & 0x0F) * 4;
    Sent s;
    memcpy(&s.dest, &packet[16], 4);
    s.src_port = (uint16_t)(packet[ihl] << 8 | packet[ihl + 1]);
    s.dest_port = (uint16_t)(packet[ihl + 2] << 8 | packet[ihl + 3]);
    // Skips the 8-byte UDP header, so payload offsets in the tests are offsets in the DHCP
    // message.
    s.payload.assign(packet.begin() + ihl + 8, packet.end());
    sent.push_back(s);
    return ERR_OK;
}

err_t capture_init(struct netif* n) {
    n->mtu = 1500;
    n->flags = NETIF_FLAG_UP | NETIF_FLAG_BROADCAST | NETIF_FLAG_LINK_UP;
    n->output = capture_output;
    n->name[0] = 'C';
    n->name[1] = 'P';
    return ERR_OK;
}

/* A BOOTP request as a client builds it: fixed part, cookie, options. */
struct Message {
    // The defaults form a message the server accepts; a test spoils one field to see it rejected.
    uint8_t op = 1, htype = 1, hlen = 6;
    uint32_t xid = 0x11223344;
    uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
    uint32_t ciaddr = 0; /* network order */
    uint8_t cookie[4] = {99, 130, 83, 99};
    Bytes options;

    Bytes bytes() const {
        // Everything before the cookie takes 236 bytes, so the options start at offset 240.
        Bytes b(236, 0);
        b[0] = op;
        b[1] = htype;
        b[2] = hlen;
        b[4] = (uint8_t)(xid >> 24);
        b[5] = (uint8_t)(xid >> 16);
        b[6] = (uint8_t)(xid >> 8);
        b[7] = (uint8_t)xid;
        // Copied without a swap because the address is already in network order, unlike the
        // transaction id above.
        memcpy(&b[12], &ciaddr, 4);
        memcpy(&b[28], mac, 6);
        b.insert(b.end(), cookie, cookie + 4);
        b.insert(b.end(), options.begin(), options.end());
        b.push_back(255);
        /* Clients pad to the 300-byte BOOTP minimum. */
        if (b.size() < 300)
            b.resize(300, 0);
        return b;
    }
};

// Yields network order, so results compare directly with addresses copied out of packets and with
// pool entries.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return PP_HTONL(LWIP_MAKEU32(a, b, c, d));
}

Message discover(uint8_t host) {
    Message m;
    // The last MAC byte tells the test hosts apart; the other five stay the same.
    m.mac[5] = host;
    m.options = {53, 1, 1};
    return m;
}

Message request(uint8_t host, std::optional<uint32_t> requested) {
    Message m;
    m.mac[5] = host;
    m.options = {53, 1, 3};
    // Without a requested address the message has the form of a renewal, and the test may set
    // ciaddr itself.
    if (requested) {
        m.options.insert(m.options.end(), {50, 4});
        const uint8_t* r = reinterpret_cast<const uint8_t*>(&*requested);
        m.options.insert(m.options.end(), r, r + 4);
    }
    return m;
}

/* One datagram from 0.0.0.0:68 to 255.255.255.255:67 into the interface, processed at once. */
void deliver(const Bytes& payload, uint16_t src_port = 68) {
    run_in_thread([&] {
        const uint16_t total = (uint16_t)(IP_HLEN + UDP_HLEN + payload.size());
        struct pbuf* p = pbuf_alloc(PBUF_RAW, total, PBUF_RAM);
        // A failed assertion here leaves only the lambda, not the calling test.
        ASSERT_NE(p, nullptr);
        Bytes packet(total, 0);
        packet[0] = 0x45;
        packet[2] = (uint8_t)(total >> 8);
        packet[3] = (uint8_t)total;
        packet[8] = 64;
        packet[9] = IP_PROTO_UDP;
        memset(&packet[16], 0xFF, 4);
        // Summed while the checksum field is still zero, then written into it.
        const uint16_t sum = inet_chksum(packet.data(), IP_HLEN);
        memcpy(&packet[10], &sum, 2);
        packet[20] = (uint8_t)(src_port >> 8);
        packet[21] = (uint8_t)src_port;
        packet[23] = 67;
        // This length counts the UDP header as well as the payload. The UDP checksum stays zero,
        // which IPv4 takes as absent.
        const uint16_t udp_len = (uint16_t)(UDP_HLEN + payload.size());
        packet[24] = (uint8_t)(udp_len >> 8);
        packet[25] = (uint8_t)udp_len;
        // With no payload the packet ends at byte 28, so indexing there would be out of range.
        if (!payload.empty())
            memcpy(&packet[28], payload.data(), payload.size());
        pbuf_take(p, packet.data(), total);
        // The raw lwIP call needs the core lock, since it runs the stack and the server's callback
        // directly.
        LOCK_TCPIP_CORE();
        // Input takes over the buffer, so it is not freed here.
        ip4_input(p, &capture);
        UNLOCK_TCPIP_CORE();
    });
}

/* The reply's options as (code -> value), walked to the end option. */
std::map<uint8_t, Bytes> options_of(const Bytes& reply) {
    std::map<uint8_t, Bytes> out;
    size_t i = 240;
    // Stops at the end option or when no length byte is left. If a code occurs twice, the later
    // value replaces the earlier one.
    while (i + 1 < reply.size() && reply[i] != 255) {
        const uint8_t len = reply[i + 1];
        out[reply[i]] = Bytes(reply.begin() + i + 2, reply.begin() + i + 2 + len);
        i += 2 + len;
    }
    return out;
}

uint32_t yiaddr(const Sent& s) {
    uint32_t v;
    // Offset 16 is the address being handed out, after the first 12 bytes and the 4 of ciaddr.
    memcpy(&v, &s.payload[16], 4);
    return v;
}

class DhcpServer : public ::testing::Test {
  protected:
    // The interface is added once for the whole suite, while the server and its pool are set up
    // again for each test.
    static void SetUpTestSuite() {
        lwip_test::start_stack();
        run_in_thread([] {
            ip4_addr_t addr, mask, gw;
            IP4_ADDR(&addr, 10, 0, 4, 20);
            IP4_ADDR(&mask, 255, 255, 255, 0);
            IP4_ADDR(&gw, 0, 0, 0, 0);
            LOCK_TCPIP_CORE();
            netif_add(&capture, &addr, &mask, &gw, nullptr, capture_init, ip4_input);
            UNLOCK_TCPIP_CORE();
        });
    }

    void SetUp() override {
        // Zero MACs mark all entries as free, so no lease survives from the previous test.
        memset(entries, 0, sizeof(entries));
        for (int i = 0; i < 3; i++) {
            entries[i].addr.addr = ip(10, 0, 4, (uint8_t)(21 + i));
            entries[i].lease = 86400;
        }
        config = {};
        config.netif = &capture;
        config.port = 67;
        config.domain = "usb";
        config.num_entry = 3;
        config.entries = entries;
        // Starts as an error, so the assertion below passes only if the call really stored its
        // result.
        err_t result = ERR_VAL;
        run_in_thread([&] {
            LOCK_TCPIP_CORE();
            result = dhserv_init(&config);
            UNLOCK_TCPIP_CORE();
        });
        ASSERT_EQ(result, ERR_OK);
        sent.clear();
    }

    /* DISCOVER then REQUEST of the offered address; answers the address acknowledged. */
    uint32_t lease_for(uint8_t host) {
        deliver(discover(host).bytes());
        if (sent.size() != 1)
            return 0;
        const uint32_t offered = yiaddr(sent[0]);
        sent.clear();
        deliver(request(host, offered).bytes());
        if (sent.size() != 1)
            return 0;
        const uint32_t acked = yiaddr(sent[0]);
        sent.clear();
        return acked;
    }
};

TEST_F(DhcpServer, ThreeHostsGetThePoolAndAFourthGetsNothing) {
    // Free entries are taken in array order, which makes the addresses predictable.
    EXPECT_EQ(lease_for(1), ip(10, 0, 4, 21));
    EXPECT_EQ(lease_for(2), ip(10, 0, 4, 22));
    EXPECT_EQ(lease_for(3), ip(10, 0, 4, 23));
    // No entry has a zero MAC by now and host 4 has no lease, so both lookups fail and nothing is
    // sent.
    deliver(discover(4).bytes());
    EXPECT_TRUE(sent.empty());
}

TEST_F(DhcpServer, ReplyLayoutAndOptions) {
    Message m = discover(7);
    m.xid = 0xCAFEF00D;
    deliver(m.bytes(), 68);
    ASSERT_EQ(sent.size(), 1u);
    const Sent& s = sent[0];
    // The reply is the full message image whatever its options need; the space after the end
    // option is zero.
    EXPECT_EQ(s.payload.size(), 516u);
    EXPECT_EQ(s.dest, 0xFFFFFFFFu);
    EXPECT_EQ(s.src_port, 67);
    EXPECT_EQ(s.dest_port, 68);
    EXPECT_EQ(s.payload[0], 2); /* reply */
    // The client's transaction id and MAC must come back unchanged for it to match the reply to
    // its request.
    EXPECT_EQ(Bytes(s.payload.begin() + 4, s.payload.begin() + 8), Bytes({0xCA, 0xFE, 0xF0, 0x0D}));
    EXPECT_EQ(Bytes(s.payload.begin() + 28, s.payload.begin() + 34), Bytes({2, 0, 0, 0, 0, 7}));
    EXPECT_EQ(Bytes(s.payload.begin() + 236, s.payload.begin() + 240), Bytes({99, 130, 83, 99}));
    EXPECT_EQ(yiaddr(s), ip(10, 0, 4, 21));
    auto o = options_of(s.payload);
    EXPECT_EQ(o[53], Bytes({2}));
    EXPECT_EQ(o[54], Bytes({10, 0, 4, 20}));
    // 86400 is 0x00015180, sent with the highest byte first.
    EXPECT_EQ(o[51], Bytes({0x00, 0x01, 0x51, 0x80})); /* 86400 */
    EXPECT_EQ(o[1], Bytes({255, 255, 255, 0}));
    EXPECT_EQ(o[15], Bytes({'u', 's', 'b'}));
    // Router and DNS are zero in this configuration, so their options are left out instead of
    // being sent as zero addresses.
    EXPECT_EQ(o.count(3), 0u);
    EXPECT_EQ(o.count(6), 0u);
    /* The option walk order of the reply. */
    EXPECT_EQ(s.payload[240], 53);
    EXPECT_EQ(s.payload[243], 54);

    sent.clear();
    deliver(request(7, ip(10, 0, 4, 21)).bytes(), 1068);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dest_port, 1068); /* back to the request's source port */
    EXPECT_EQ(options_of(sent[0].payload)[53], Bytes({5}));
}

TEST_F(DhcpServer, RequestsTable) {
    ASSERT_EQ(lease_for(1), ip(10, 0, 4, 21));
    ASSERT_EQ(lease_for(2), ip(10, 0, 4, 22));

    struct Case {
        const char* what;
        Message message;
        bool answered;
    };
    Message renewal = request(1, std::nullopt);
    renewal.ciaddr = ip(10, 0, 4, 21);
    Message foreign_renewal = request(3, std::nullopt);
    foreign_renewal.ciaddr = ip(10, 0, 4, 21);
    const Case cases[] = {
        {"re-request of one's own address", request(1, ip(10, 0, 4, 21)), true},
        {"renewal by ciaddr of one's lease", renewal, true},
        {"renewal by ciaddr of another's lease", foreign_renewal, false},
        {"no option 50 and no ciaddr", request(1, std::nullopt), false},
        {"an address outside the pool", request(3, ip(10, 0, 4, 99)), false},
    };
    // The rows share one pool and run in order. The first drops and regains host 1's lease, which
    // the renewal in the second row depends on.
    for (const Case& c : cases) {
        sent.clear();
        deliver(c.message.bytes());
        EXPECT_EQ(sent.size(), c.answered ? 1u : 0u) << c.what;
        if (c.answered && !sent.empty()) {
            // Both answered rows come from host 1 and concern the first pool address.
            EXPECT_EQ(yiaddr(sent[0]), ip(10, 0, 4, 21)) << c.what;
            EXPECT_EQ(options_of(sent[0].payload)[53], Bytes({5})) << c.what;
        }
    }
}

TEST_F(DhcpServer, RequestingAnotherHostsAddressLosesOnesOwn) {
    ASSERT_EQ(lease_for(1), ip(10, 0, 4, 21));
    ASSERT_EQ(lease_for(2), ip(10, 0, 4, 22));
    // The server releases host 2's entry before it looks at the requested one, finds that held by
    // host 1 and sends nothing.
    deliver(request(2, ip(10, 0, 4, 21)).bytes());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(memcmp(entries[1].mac, "\0\0\0\0\0\0", 6), 0);
    /* Its address is free again: a new host is offered it. */
    deliver(discover(9).bytes());
    ASSERT_EQ(sent.size(), 1u);
    // Host 1 still holds the first entry, so the one just released is the first vacancy.
    EXPECT_EQ(yiaddr(sent[0]), ip(10, 0, 4, 22));
}

TEST_F(DhcpServer, MalformedAndOtherMessagesGetNothing) {
    /* A full message first, so a short one cannot borrow its bytes. */
    deliver(discover(1).bytes());
    ASSERT_EQ(sent.size(), 1u);

    Bytes short_one = discover(2).bytes();
    // One byte short of the 240 that the fixed part and cookie take.
    short_one.resize(239);
    Message bad_cookie = discover(2);
    bad_cookie.cookie[3] = 0;
    Message reply_op = discover(2);
    reply_op.op = 2;
    Message bad_htype = discover(2);
    bad_htype.htype = 6;
    Message bad_hlen = discover(2);
    bad_hlen.hlen = 16;
    Message release = discover(1);
    release.options = {53, 1, 7};
    Message no_type = discover(2);
    // A well-formed option of another kind, so the search for the message type runs to the end of
    // the area without a match.
    no_type.options = {12, 3, 'a', 'b', 'c'};
    Message overrun = discover(2);
    overrun.options = {12, 250};

    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"shorter than the fixed part and cookie", short_one},
        {"empty", Bytes()},
        {"wrong cookie", bad_cookie.bytes()},
        {"op is a reply", reply_op.bytes()},
        {"hardware type not Ethernet", bad_htype.bytes()},
        {"hardware length not 6", bad_hlen.bytes()},
        {"RELEASE", release.bytes()},
        {"no message type", no_type.bytes()},
        {"option running past the area", overrun.bytes()},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so an unexpected reply is reported against the row that caused it.
        sent.clear();
        deliver(c.bytes);
        EXPECT_TRUE(sent.empty()) << c.what;
    }
}

} // namespace

LWIP_TEST_MAIN()
