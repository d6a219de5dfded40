/* The MQTT client: its packets byte by byte against the 3.1.1 framing, both QoS-2 flows on an
 * in-memory connection, and a real mosquitto broker on loopback, plain and over TLS with the
 * test certificates. */

#include "host_server.h"
#include "mg_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the queued output and empties the queue, so each call shows just what was written since
// the one before. Tests also call it to throw away a packet they do not check.
Bytes sent(mg_connection* c) {
    Bytes b(c->send.buf, c->send.buf + c->send.len);
    mg_iobuf_del(&c->send, 0, c->send.len);
    return b;
}

// An MQTT string is a two-byte length, high byte first, and then the bytes: "me" becomes 0, 2,
// 'm', 'e'. The text must not exceed 65535 bytes, as the casts keep only the low 16 bits of the
// length.
Bytes str16(const std::string& s) {
    Bytes b = {(uint8_t)(s.size() >> 8), (uint8_t)s.size()};
    for (char ch : s) {
        b.push_back((uint8_t)ch);
    }
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        for (uint8_t b : p) {
            out.push_back(b);
        }
    }
    return out;
}

/* Fixed header: type and flags, then the remaining length in 7-bit groups. */
Bytes packet(uint8_t first, const Bytes& body) {
    Bytes out = {first};
    size_t len = body.size();
    // The lowest 7 bits go first, with the top bit set while more follow. A body of 205 bytes
    // gives 205 & 0x7f = 77 and a rest of 1, so the bytes are 0xcd and 0x01. The loop runs at
    // least once because an empty body still needs a zero length byte.
    do {
        uint8_t b = len & 0x7f;
        len >>= 7;
        out.push_back((uint8_t)(b | (len ? 0x80 : 0)));
    } while (len);
    for (uint8_t b : body) {
        out.push_back(b);
    }
    return out;
}

struct Events {
    std::vector<std::string> messages; /* "topic|data|qos" */
    // Packet types from command events, in order of arrival: 2 is CONNACK, 3 PUBLISH, 6 PUBREL, 9
    // SUBACK. A packet can be listed here without a matching entry in messages.
    std::vector<int> cmds;
    // One CONNACK return code per open event, 0 meaning that the login was accepted.
    std::vector<int> opens;
    std::string error;
};

void record(mg_connection* c, int ev, void* ev_data) {
    Events* e = static_cast<Events*>(c->fn_data);
    if (ev == MG_EV_MQTT_MSG) {
        auto* mm = static_cast<mg_mqtt_message*>(ev_data);
        // Topic and data are views into the packet without a terminator, so they are copied by
        // length. An empty message then gives two adjacent bars, as in "r||2".
        e->messages.push_back(std::string(mm->topic.buf, mm->topic.len) + "|" + std::string(mm->data.buf, mm->data.len) +
                              "|" + std::to_string(mm->qos));
    } else if (ev == MG_EV_MQTT_CMD) {
        e->cmds.push_back(static_cast<mg_mqtt_message*>(ev_data)->cmd);
    } else if (ev == MG_EV_MQTT_OPEN) {
        e->opens.push_back(*static_cast<int*>(ev_data));
    } else if (ev == MG_EV_ERROR) {
        e->error = static_cast<const char*>(ev_data);
    }
}

/* A socket-less connection with the MQTT protocol handler. */
struct MemConn {
    mg_mgr mgr;
    mg_connection* c;
    Events events;
    MemConn() {
        mg_mgr_init(&mgr);
        c = mg_alloc_conn(&mgr);
        c->pfn = mg_mqtt_proto_handler;
        c->fn = record;
        // The connection points into this object, so a MemConn must not be copied or moved.
        c->fn_data = &events;
    }
    ~MemConn() {
        mg_mgr_free(&mgr);
    }
    // Does what a socket read would do: appends to the receive buffer, then raises a read event
    // with the number of new bytes. Bytes of an unfinished packet stay in the buffer, so a later
    // feed can complete it.
    void feed(const Bytes& b) {
        mg_iobuf_add(&c->recv, c->recv.len, b.data(), b.size());
        long n = (long)b.size();
        mg_call(c, MG_EV_READ, &n);
    }
};

TEST(MqttCodec, PacketsOnTheWire) {
    MemConn m;
    mg_mqtt_opts opts = {};
    opts.user = mg_str("device_test");
    opts.version = 4;
    opts.clean = true;
    opts.keepalive = 0;
    mg_mqtt_login(m.c, &opts);
    Bytes connect = sent(m.c);
    /* Variable header: protocol name, level 4, flags user (0x80) and clean (0x02), no
     * password flag, keep-alive 0; payload: a 20-character id, then the user. */
    ASSERT_EQ(connect.size(), 2u + 10 + 2 + 20 + 2 + 11);
    Bytes head = {0x10, (uint8_t)(connect.size() - 2), 0, 4, 'M', 'Q', 'T', 'T', 4, 0x82, 0, 0, 0, 20};
    EXPECT_EQ(Bytes(connect.begin(), connect.begin() + 14), head);
    // No client id was given, so one is generated. Its value cannot be predicted; only its length
    // of 20 and its alphabet are checked.
    for (size_t i = 14; i < 34; i++) {
        EXPECT_TRUE(isalnum(connect[i])) << "id byte " << i;
    }
    EXPECT_EQ(Bytes(connect.begin() + 34, connect.end()), str16("device_test"));

    mg_mqtt_opts explicit_id = opts;
    explicit_id.client_id = mg_str("me");
    explicit_id.pass = mg_str("pw");
    explicit_id.keepalive = 300;
    mg_mqtt_login(m.c, &explicit_id);
    // The flags are user 0x80, password 0x40 and clean 0x02, together 0xc2. Keep-alive 300 is
    // 0x012c, high byte first. The payload order is fixed by the protocol: id, user, password.
    EXPECT_EQ(sent(m.c), packet(0x10, cat({{0, 4, 'M', 'Q', 'T', 'T', 4, 0xc2, 0x01, 0x2c}, str16("me"),
                                           str16("device_test"), str16("pw")})));

    mg_mqtt_opts sub = {};
    sub.topic = mg_str("api/#");
    sub.qos = 2;
    mg_mqtt_sub(m.c, &sub);
    // SUBSCRIBE is type 8 and must carry the flag bits 0010, hence 0x82. The packet identifier 1
    // comes before the topic, and the requested QoS is the last byte.
    EXPECT_EQ(sent(m.c), packet(0x82, cat({{0, 1}, str16("api/#"), {2}})));

    mg_mqtt_opts pub = {};
    pub.topic = mg_str("a/b");
    pub.message = mg_str("xyz");
    pub.qos = 2;
    // The return value is the packet identifier. It is 2 here because publishes and subscriptions
    // draw on the same counter and the subscription took 1. QoS sits in bits 1 and 2 of the first
    // byte, so 0x30 with QoS 2 is 0x34.
    EXPECT_EQ(mg_mqtt_pub(m.c, &pub), 2);
    EXPECT_EQ(sent(m.c), packet(0x34, cat({str16("a/b"), {0, 2}, {'x', 'y', 'z'}})));
    pub.qos = 0;
    pub.retain = true;
    // At QoS 0 there is no acknowledgement to match, so the packet has no identifier and the call
    // returns 0. The retain flag is the lowest bit, giving 0x31.
    EXPECT_EQ(mg_mqtt_pub(m.c, &pub), 0);
    EXPECT_EQ(sent(m.c), packet(0x31, cat({str16("a/b"), {'x', 'y', 'z'}})));
}

TEST(MqttCodec, ParseTable) {
    struct Case {
        const char* what;
        Bytes bytes;
        // Expected return value. The fields after it are compared only when this is MQTT_OK; the
        // refused and incomplete rows just fill them with zeros.
        int result;
        uint8_t cmd, qos, ack;
        uint16_t id;
        std::string topic, data;
    };
    // Long enough to push the remaining length past 127, so that row needs a second length byte.
    std::string big(200, 'q');
    // In the accepted rows ack is the code the broker answered with: the second body byte of a
    // CONNACK, or the code behind the identifier of a SUBACK, which also appears as data. The
    // identifier is read high byte first, so 0x12 0x34 is 0x1234. Incomplete rows may still become
    // valid with more input, while malformed rows are wrong whatever follows.
    const std::vector<Case> cases = {
        {"connack accepted", {0x20, 2, 0, 0}, MQTT_OK, 2, 0, 0, 0, "", ""},
        {"connack refused 5", {0x20, 2, 0, 5}, MQTT_OK, 2, 0, 5, 0, "", ""},
        {"suback qos 2", {0x90, 3, 0x12, 0x34, 2}, MQTT_OK, 9, 0, 2, 0x1234, "", "\x02"},
        {"suback failure", {0x90, 3, 0, 1, 0x80}, MQTT_OK, 9, 0, 0x80, 1, "", "\x80"},
        {"publish qos 0", packet(0x30, cat({str16("t"), {'d'}})), MQTT_OK, 3, 0, 0, 0, "t", "d"},
        {"publish qos 2 empty", packet(0x34, cat({str16("t/u"), {0, 9}})), MQTT_OK, 3, 2, 0, 9, "t/u", ""},
        {"publish two-byte length", packet(0x32, cat({str16("t"), {0, 1}, Bytes(big.begin(), big.end())})), MQTT_OK,
         3, 1, 0, 1, "t", big},
        {"pubrel", {0x62, 2, 0, 7}, MQTT_OK, 6, 0, 0, 7, "", ""},
        {"incomplete head", {0x30}, MQTT_INCOMPLETE, 0, 0, 0, 0, "", ""},
        {"incomplete body", {0x30, 5, 0, 1}, MQTT_INCOMPLETE, 0, 0, 0, 0, "", ""},
        {"qos 3", packet(0x36, cat({str16("t"), {0, 1}})), MQTT_MALFORMED, 0, 0, 0, 0, "", ""},
        {"qos 1 with id 0", packet(0x32, cat({str16("t"), {0, 0}})), MQTT_MALFORMED, 0, 0, 0, 0, "", ""},
        {"topic past the end", packet(0x30, {0, 9, 'a'}), MQTT_MALFORMED, 0, 0, 0, 0, "", ""},
        {"connack too long", {0x20, 3, 0, 0, 0}, MQTT_MALFORMED, 0, 0, 0, 0, "", ""},
        {"five length bytes", {0x30, 0xff, 0xff, 0xff, 0xff, 0x01}, MQTT_MALFORMED, 0, 0, 0, 0, "", ""},
        {"subscribe is never received", packet(0x82, cat({{0, 1}, str16("x"), {0}})), MQTT_MALFORMED, 0, 0, 0, 0, "", ""},
    };
    for (const auto& t : cases) {
        mg_mqtt_message mm;
        int r = mg_mqtt_parse(t.bytes.data(), t.bytes.size(), 4, &mm);
        EXPECT_EQ(r, t.result) << t.what;
        // Without a parsed packet there are no fields to compare. Testing both values also skips a
        // row whose result was wrong, which has already been reported above.
        if (r != MQTT_OK || t.result != MQTT_OK) {
            continue;
        }
        EXPECT_EQ(mm.cmd, t.cmd) << t.what;
        EXPECT_EQ(mm.qos, t.qos) << t.what;
        EXPECT_EQ(mm.ack, t.ack) << t.what;
        EXPECT_EQ(mm.id, t.id) << t.what;
        EXPECT_EQ(std::string(mm.topic.buf, mm.topic.len), t.topic) << t.what;
        EXPECT_EQ(std::string(mm.data.buf, mm.data.len), t.data) << t.what;
        // The datagram spans the whole packet with its fixed header, which is how much input has
        // to be consumed. For the two-byte length row that is 1 + 2 + 205 = 208.
        EXPECT_EQ(mm.dgram.len, t.bytes.size()) << t.what;
    }
}

TEST(MqttQos2, IncomingDeliveredOnceUntilItsRelease) {
    MemConn m;
    Bytes publish = packet(0x34, cat({str16("api/x"), {0, 7}, {'h', 'i'}}));
    m.feed(publish);
    // The message is delivered when it first arrives, without waiting for the release. From then
    // on the identifier 7 has to be remembered, so that a repeat can be recognised.
    EXPECT_EQ(m.events.messages, std::vector<std::string>{"api/x|hi|2"});
    EXPECT_EQ(sent(m.c), (Bytes{0x50, 2, 0, 7})) << "PUBREC";
    /* The broker did not see the PUBREC and sends the message again (DUP set). */
    Bytes dup = publish;
    // DUP is bit 3 of the first byte, so 0x34 becomes 0x3c; identifier and content stay the same.
    dup[0] |= 0x08;
    m.feed(dup);
    EXPECT_EQ(m.events.messages.size(), 1u) << "not delivered twice";
    // The repeat is acknowledged although it is not delivered. Without a second PUBREC the broker
    // could not go on to the release.
    EXPECT_EQ(sent(m.c), (Bytes{0x50, 2, 0, 7}));
    m.feed({0x62, 2, 0, 7});
    EXPECT_EQ(sent(m.c), (Bytes{0x70, 2, 0, 7})) << "PUBCOMP";
    /* Released: the identifier may carry a new message. */
    m.feed(publish);
    EXPECT_EQ(m.events.messages.size(), 2u);
    // The repeat still raises a command event, hence two 3s before the release. Only the message
    // event is held back, so a handler that counts commands sees more publishes than messages.
    EXPECT_EQ(m.events.cmds, (std::vector<int>{3, 3, 6, 3}));
}

TEST(MqttQos2, OutgoingFlowAndQos1Ack) {
    MemConn m;
    mg_mqtt_opts pub = {};
    pub.topic = mg_str("r");
    pub.qos = 2;
    // The identifier is taken from the call and split into its two bytes below, so the test does
    // not depend on where the counter starts.
    uint16_t id = mg_mqtt_pub(m.c, &pub);
    sent(m.c);
    m.feed({0x50, 2, (uint8_t)(id >> 8), (uint8_t)id});
    // PUBREL is type 6 with the required flag bits 0010, hence 0x62, and repeats the identifier of
    // the PUBREC it answers.
    EXPECT_EQ(sent(m.c), (Bytes{0x62, 2, (uint8_t)(id >> 8), (uint8_t)id})) << "PUBREL";
    m.feed({0x70, 2, (uint8_t)(id >> 8), (uint8_t)id});
    EXPECT_TRUE(sent(m.c).empty()) << "PUBCOMP ends the flow";
    m.feed(packet(0x32, cat({str16("q1"), {0x01, 0x02}, {'z'}})));
    // At QoS 1 one packet settles the delivery. The identifier 0x0102 comes back in the same byte
    // order.
    EXPECT_EQ(sent(m.c), (Bytes{0x40, 2, 1, 2})) << "PUBACK";
    EXPECT_EQ(m.events.messages.back(), "q1|z|1");
}

TEST(MqttQos2, SplitAtEveryByteAndPacketsTogether) {
    // Three packets of 6, 4 and 6 bytes, with the CONNACK in the middle. Cuts 6 and 10 fall
    // between packets, the others inside one.
    Bytes two = cat({packet(0x30, cat({str16("a"), {'1'}})), {0x20, 2, 0, 0}, packet(0x30, cat({str16("b"), {'2'}}))});
    for (size_t cut = 1; cut < two.size(); cut++) {
        MemConn m;
        m.feed(Bytes(two.begin(), two.begin() + cut));
        m.feed(Bytes(two.begin() + cut, two.end()));
        // With a cut of 1, the second feed completes all three packets, so a single read event
        // must be able to deliver several. Parsing just one per read would leave the others
        // waiting for input that never comes.
        EXPECT_EQ(m.events.messages, (std::vector<std::string>{"a|1|0", "b|2|0"})) << cut;
        EXPECT_EQ(m.events.opens, std::vector<int>{0}) << cut;
        EXPECT_EQ(m.c->recv.len, 0u);
    }
}

TEST(MqttLimits, PacketOverTheReceiveLimitAndMalformedClose) {
    MemConn big;
    // Only the header is fed. The announced length is enough to refuse the packet, so the
    // connection does not buffer a body it could never hold.
    big.feed({0x30, 0x80, 0x80, 0x10}); /* remaining length 262144 */
    EXPECT_EQ(big.events.error, "MG_MAX_RECV_SIZE");
    EXPECT_TRUE(big.c->is_closing);
    MemConn fits;
    // The groups are 123, 127 * 128 and 15 * 16384, together 262139. With the header that makes
    // 262143 bytes, which is within the limit, so the incomplete packet is no error.
    fits.feed({0x30, 0xfb, 0xff, 0x0f}); /* 262139 + 4 header bytes: still waits */
    EXPECT_EQ(fits.events.error, "");
    MemConn bad;
    // 0x36 sets both QoS bits, which gives the invalid QoS 3. The packet is complete, so this is
    // an error and not a wait for more input.
    bad.feed(packet(0x36, cat({str16("t"), {0, 1}})));
    EXPECT_NE(bad.events.error.find("MQTT"), std::string::npos);
    EXPECT_TRUE(bad.c->is_closing);
    EXPECT_TRUE(bad.events.messages.empty());
}

/* ---- a real broker ---- */

using mg_test::end_process;
using mg_test::free_port;
using mg_test::read_file;
using mg_test::spawn_quiet;

const std::string CERTS = TEST_CERTS;

/* mosquitto with a plain listener and a TLS listener that requires a client certificate. */
class Broker {
  public:
    Broker(const std::string& cert, const std::string& key) : plain_(free_port()), tls_(free_port()) {
        std::string tmpl = testing::TempDir() + "mg_mqtt_XXXXXX";
        // mkdtemp writes the generated name over the X characters, so it needs a writable buffer
        // and cannot take a literal.
        dir_ = mkdtemp(tmpl.data());
        std::ofstream conf(dir_ + "/mosquitto.conf");
        // Run as root, mosquitto would otherwise switch to its own user, which cannot enter the
        // private directory made by mkdtemp. Anonymous access lets in clients without a password,
        // and the full log is needed because wait_log looks for its messages.
        conf << "per_listener_settings false\nallow_anonymous true\npersistence false\nuser root\n"
             << "listener " << plain_ << " 127.0.0.1\n"
             << "listener " << tls_ << " 127.0.0.1\n"
             << "cafile " << CERTS << "/root.crt\ncertfile " << cert << "\nkeyfile " << key << "\n"
             << "require_certificate true\nlog_type all\nlog_dest file " << dir_ << "/mosquitto.log\n";
        // Flushes the configuration to disk before the broker starts to read it.
        conf.close();
        pid_ = spawn_quiet({"mosquitto", "-c", dir_ + "/mosquitto.conf"});
        // Both listeners are awaited, since the log line of one says nothing about the other.
        // After this a test can connect to either port without retrying.
        EXPECT_TRUE(
            wait_log("Opening ipv4 listen socket on port " + std::to_string(plain_)) &&
            wait_log("Opening ipv4 listen socket on port " + std::to_string(tls_))
        ) << "mosquitto did not start";
    }
    ~Broker() {
        // The broker is stopped before its directory is removed, as it keeps its log file there.
        end_process(pid_);
        std::string out;
        mg_test::run_command("rm -rf " + dir_, &out);
    }
    uint16_t plain() const {
        return plain_;
    }
    uint16_t tls() const {
        return tls_;
    }
    /* True once the broker's log holds `text`, within 10 s. */
    bool wait_log(const std::string& text) const {
        // 1000 rounds of 10 ms. The whole log is searched each time, so a line written before the
        // call counts as well; the text must be specific enough not to match an older event.
        for (int i = 0; i < 1000; i++) {
            if (read_file(dir_ + "/mosquitto.log").find(text) != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }

  private:
    uint16_t plain_, tls_;
    std::string dir_;
    pid_t pid_ = 0;
};

struct Session {
    Events events;
    // Holds views of the certificate and key text, so the strings they point to have to stay alive
    // as long as the session can start a handshake.
    mg_tls_opts tls = {};
    bool use_tls = false;
    // Set only if the broker granted QoS 2. A refusal (0x80) or a lower grant leaves it false.
    bool subscribed = false;
    bool closed = false;
    bool handshake = false;
    mg_connection* c = nullptr;
};

void session_handler(mg_connection* c, int ev, void* ev_data) {
    Session* s = static_cast<Session*>(c->fn_data);
    if (ev == MG_EV_CONNECT && s->use_tls) {
        // TLS starts as soon as the TCP connection is up, because the MQTT login has to travel
        // inside it.
        mg_tls_init(c, &s->tls);
    } else if (ev == MG_EV_TLS_HS) {
        s->handshake = true;
    } else if (ev == MG_EV_MQTT_OPEN) {
        s->events.opens.push_back(*static_cast<int*>(ev_data));
        mg_mqtt_opts sub = {};
        sub.topic = mg_str("api/#");
        sub.qos = 2;
        mg_mqtt_sub(c, &sub);
    } else if (ev == MG_EV_MQTT_CMD) {
        if (static_cast<mg_mqtt_message*>(ev_data)->cmd == MQTT_CMD_SUBACK) {
            s->subscribed = static_cast<mg_mqtt_message*>(ev_data)->ack == 2;
        }
    } else if (ev == MG_EV_MQTT_MSG) {
        auto* mm = static_cast<mg_mqtt_message*>(ev_data);
        std::string topic(mm->topic.buf, mm->topic.len);
        s->events.messages.push_back(topic + "|" + std::string(mm->data.buf, mm->data.len) + "|" +
                                     std::to_string(mm->qos));
        // The answer goes to api/pong, which the subscription to api/# also covers, so it comes
        // back as a message of its own. It is not answered again because the topic differs, which
        // keeps the exchange from looping.
        if (topic == "api/ping") {
            mg_mqtt_opts pub = {};
            pub.topic = mg_str("api/pong");
            pub.message = mm->data;
            pub.qos = 2;
            mg_mqtt_pub(c, &pub);
        }
    } else if (ev == MG_EV_ERROR) {
        s->events.error = static_cast<const char*>(ev_data);
    } else if (ev == MG_EV_CLOSE) {
        s->closed = true;
    }
}

/* Polls until `done` or 10 s. */
template <typename F> bool poll_until(mg_mgr* mgr, F done) {
    // The handlers run inside mg_mgr_poll on the calling thread, so tests can read the session
    // without locking. The condition is evaluated before each poll and once more at the end, so it
    // must not have side effects.
    for (int i = 0; i < 1000 && !done(); i++) {
        mg_mgr_poll(mgr, 10);
    }
    return done();
}

void connect_session(mg_mgr* mgr, Session* s, const std::string& url) {
    mg_mqtt_opts opts = {};
    opts.user = mg_str("device_test");
    opts.version = 4;
    opts.clean = true;
    s->c = mg_mqtt_connect(mgr, url.c_str(), &opts, session_handler, s);
    ASSERT_NE(s->c, nullptr);
}

TEST(MqttBroker, PlainSubscribeReceiveQos2AndPublishBack) {
    Broker broker(CERTS + "/server.crt", CERTS + "/server.key");
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    Session s;
    connect_session(&mgr, &s, "mqtt://localhost:" + std::to_string(broker.plain()));
    // A close also ends the wait, so a refused login is noticed at once instead of after the full
    // wait.
    ASSERT_TRUE(poll_until(&mgr, [&] { return s.subscribed || s.closed; })) << s.events.error;
    EXPECT_EQ(s.events.opens, std::vector<int>{0});
    /* A subscriber of the answer, then the request from another client. */
    std::string port = std::to_string(broker.plain());
    std::string sub_out_file = std::string(testing::TempDir() + "mg_mqtt_sub_") + std::to_string(getpid());
    // exec replaces the shell, so the pid is that of mosquitto_sub itself and can be waited for or
    // ended directly. It leaves after one message (-C 1) or 20 seconds (-W 20), and its fixed id
    // makes it recognisable in the broker's log.
    pid_t sub = spawn_quiet({"sh", "-c", "exec mosquitto_sub -p " + port + " -i pong_reader -q 2 -C 1 -W 20 -t api/pong > " + sub_out_file});
    // The answer is not retained, so a subscriber that came later would miss it. The request is
    // therefore published only after this line is in the log.
    ASSERT_TRUE(broker.wait_log("Sending SUBACK to pong_reader")) << "mosquitto_sub did not subscribe";
    std::string out;
    // This blocks while the manager is not being polled. That works because the publisher
    // completes its QoS 2 flow with the broker and does not depend on our client having received
    // the message.
    ASSERT_EQ(mg_test::run_command("mosquitto_pub -p " + port + " -q 2 -t api/ping -m hello 2>&1", &out), 0) << out;
    EXPECT_TRUE(poll_until(&mgr, [&] {
        return !s.events.messages.empty() && s.events.messages.back() == "api/pong|hello|2";
    }));
    /* The answer goes out on later polls; mosquitto_sub ends once it has it. */
    bool answered = false;
    int status = 0;
    for (int i = 0; i < 2000 && !answered; i++) {
        mg_mgr_poll(&mgr, 10);
        // With WNOHANG, waitpid returns 0 while the process runs and its pid once it has ended.
        // The connection has to be polled in between, or the rest of the QoS 2 flow for the answer
        // would not proceed.
        answered = waitpid(sub, &status, WNOHANG) == sub;
    }
    // Once waitpid has returned the pid, the process is reaped and its number may be reused, so it
    // is ended here only if that did not happen.
    if (!answered) {
        end_process(sub);
    }
    EXPECT_TRUE(answered) << "mosquitto_sub saw the answer";
    EXPECT_EQ(read_file(sub_out_file), "hello\n");
    unlink(sub_out_file.c_str());
    ASSERT_GE(s.events.messages.size(), 2u);
    EXPECT_EQ(s.events.messages[0], "api/ping|hello|2") << "QoS 2 both ways through the broker";
    // Freed while the session is still alive, because closing the connections calls
    // session_handler again and that writes to it.
    mg_mgr_free(&mgr);
}

TEST(MqttBroker, TlsWithTheDeviceChainAndABrokerOfAnotherAuthority) {
    // The device certificate comes first and its issuer second, as TLS expects. The broker is
    // given just the root certificate, so it needs the signing CA from the client to complete the
    // path.
    std::string chain = read_file(CERTS + "/device.crt") + read_file(CERTS + "/signing-ca.crt");
    std::string key = read_file(CERTS + "/device.key");
    std::string ca = read_file(CERTS + "/root.crt");
    {
        Broker broker(CERTS + "/server.crt", CERTS + "/server.key");
        mg_mgr mgr;
        mg_mgr_init(&mgr);
        Session s;
        s.use_tls = true;
        s.tls.ca = mg_str_n(ca.data(), ca.size());
        s.tls.cert = mg_str_n(chain.data(), chain.size());
        s.tls.key = mg_str_n(key.data(), key.size());
        // The URL holds an address, so the name to verify in the broker's certificate is given
        // separately.
        s.tls.name = mg_str("broker.test");
        connect_session(&mgr, &s, "mqtts://127.0.0.1:" + std::to_string(broker.tls()));
        ASSERT_TRUE(poll_until(&mgr, [&] { return s.subscribed || s.closed; })) << s.events.error;
        EXPECT_TRUE(s.handshake);
        EXPECT_TRUE(s.subscribed) << s.events.error;
        std::string out;
        // The publisher uses the plain listener, which asks for no certificate. Both listeners
        // belong to the same broker, so the message still reaches the TLS client.
        EXPECT_EQ(mg_test::run_command("mosquitto_pub -p " + std::to_string(broker.plain()) +
                                           " -q 2 -t api/t -m over-tls 2>&1", &out), 0) << out;
        EXPECT_TRUE(poll_until(&mgr, [&] { return !s.events.messages.empty(); }));
        EXPECT_EQ(s.events.messages, std::vector<std::string>{"api/t|over-tls|2"});
        mg_mgr_free(&mgr);
    }
    {
        std::string tmpl = testing::TempDir() + "mg_mqtt_other_XXXXXX";
        std::string dir = mkdtemp(tmpl.data());
        std::string out;
        // A self-signed certificate with the name the client expects. The name check would pass,
        // so the unknown authority is left as the reason for the refusal.
        ASSERT_EQ(mg_test::run_command("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                       "-keyout " + dir + "/k.pem -out " + dir + "/c.pem -days 30 -subj "
                                       "/CN=broker.test -addext subjectAltName=DNS:broker.test 2>&1", &out), 0) << out;
        // The broker still verifies clients against the usual root, so the device chain stays
        // acceptable and the failure has to come from the client's check of the broker.
        Broker other(dir + "/c.pem", dir + "/k.pem");
        mg_mgr mgr;
        mg_mgr_init(&mgr);
        Session s;
        s.use_tls = true;
        s.tls.ca = mg_str_n(ca.data(), ca.size());
        s.tls.cert = mg_str_n(chain.data(), chain.size());
        s.tls.key = mg_str_n(key.data(), key.size());
        s.tls.name = mg_str("broker.test");
        connect_session(&mgr, &s, "mqtts://127.0.0.1:" + std::to_string(other.tls()));
        ASSERT_TRUE(poll_until(&mgr, [&] { return s.subscribed || s.closed; }));
        EXPECT_FALSE(s.subscribed);
        // No open event means that no CONNACK was received, so the session ended before an MQTT
        // login was accepted.
        EXPECT_TRUE(s.events.opens.empty());
        EXPECT_NE(s.events.error.find("TLS handshake"), std::string::npos) << s.events.error;
        mg_mgr_free(&mgr);
        mg_test::run_command("rm -rf " + dir, &out);
    }
}

} // namespace
