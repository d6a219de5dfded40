/*
 * Runs the Kermit sender against an in-memory link and a scripted receiver. The Link struct
 * supplies the file and records each write, rx_packet builds the answers, and the fixture's
 * transfer loop acknowledges packet after packet while decoding the Data fields for comparison
 * with the file. Log lines are captured in a global string, because a failed feed returns just
 * false and the text tells which error it was. Tests that run more than one transfer on a fixture
 * reset the sender in between.
 */
#include "kermit.h"

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "core/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shared by all tests in the process; SetUp empties it, and the error table does so again for each
// case.
std::string g_log;

void capture_log(const uint8_t* data, size_t size, void*) {
    g_log.append((const char*)data, size);
}

struct Link {
    Bytes file;
    size_t pos = 0;
    std::vector<Bytes> sent; /* one entry per write */
    // When not negative, link_send answers this count whatever the length, yet still records the
    // whole packet.
    int32_t short_send = -1;
};

// Answers 0 once pos reaches the end, which the sender takes as end of file. To send the same file
// again, pos must be set back to 0.
int32_t link_read(void* ctx, uint8_t* buffer, uint32_t length) {
    Link* link = (Link*)ctx;
    size_t n = std::min<size_t>(length, link->file.size() - link->pos);
    if (n)
        memcpy(buffer, link->file.data() + link->pos, n);
    link->pos += n;
    return (int32_t)n;
}

int32_t link_send(void* ctx, const uint8_t* data, uint32_t length) {
    Link* link = (Link*)ctx;
    link->sent.emplace_back(data, data + length);
    return link->short_send >= 0 ? link->short_send : (int32_t)length;
}

const kermit_io_t kIo = {link_read, link_send};

/* A receiver's packet, built here from the protocol rather than with the sender's builders. */
Bytes rx_packet(uint8_t seq, char type, const Bytes& data = {}) {
    // The length character counts sequence, type and check besides the data, so an empty answer
    // has 3 + 32, '#'. The sum below starts at index 1 because the mark is not covered.
    Bytes p = {0x01, (uint8_t)(data.size() + 3 + 32), (uint8_t)(seq + 32), (uint8_t)type};
    p.insert(p.end(), data.begin(), data.end());
    uint32_t s = 0;
    for (size_t i = 1; i < p.size(); i++)
        s += p[i];
    p.push_back((uint8_t)(((s + ((s >> 6) & 3)) & 63) + 32));
    p.push_back(0x0D);
    return p;
}

// Exactly 13 bytes, the form in which the last two hold the extended length: '~' and '~' give 94 *
// 95 + 94 = 9024.
Bytes init_ack(uint8_t maxl_char, uint8_t x1, uint8_t x2) {
    return {maxl_char, '%', ' ', '@', '-', '#', 'N', '1', ' ', '"', ' ', x1, x2};
}

/* Decodes a sender's extended Data packet's field, checking its framing. */
Bytes decode_ext(const Bytes& p, uint32_t maxlx) {
    EXPECT_GE(p.size(), 9u);
    EXPECT_EQ(p[0], 0x01);
    EXPECT_EQ(p[1], 0x20);
    EXPECT_EQ(p[3], 'D');
    EXPECT_GE(p[4], 0x20);
    EXPECT_LE(p[4], 0x7E);
    EXPECT_GE(p[5], 0x20);
    EXPECT_LE(p[5], 0x7E);
    uint32_t len = (uint32_t)(p[4] - 32) * 95 + (uint32_t)(p[5] - 32);
    EXPECT_LE(len, maxlx);
    // The length covers data and final check; the mark, three header characters, two length
    // digits, header check and end make the other eight. An announced 5 thus means 13 bytes in
    // all.
    EXPECT_EQ(p.size(), len + 8);
    Bytes out;
    // Starts after the seven header bytes and stops short of the final check and the end. Neither
    // check value is verified here; PacketsAsOnTheWire compares those as literal bytes.
    for (size_t i = 7; i + 2 < p.size(); i++) {
        uint8_t c = p[i];
        if (c == '#') {
            uint8_t n = p[++i];
            out.push_back(n == '#' ? '#' : (uint8_t)(n ^ 0x40));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

class Kermit : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler outlives a single fixture, so one registration serves every test.
        static bool added = false;
        if (!added)
            ruvo_log_add_handler({capture_log, nullptr});
        added = true;
        ruvo_log_set_level(RuvoLogLevelDebug);
        g_log.clear();
        kermit = kermit_alloc(&kIo, &link);
    }
    void TearDown() override {
        kermit_free(kermit);
    }
    bool feed(const Bytes& b) {
        return kermit_feed_serial_data(kermit, b.data(), b.size());
    }
    /* Runs the whole transfer against a receiver answering each packet; answers the Data
     * fields decoded in order. */
    Bytes transfer(const Bytes& ack_params) {
        // Needs a sender in IDLE, so a second transfer in one test takes a kermit_reset_state
        // first.
        EXPECT_TRUE(kermit_start(kermit, 2));
        EXPECT_TRUE(feed(rx_packet(0, 'Y', ack_params)));
        Bytes got;
        // The guard turns a sender that never finishes into a failed expectation rather than an
        // endless loop.
        for (int guard = 0; guard < 10000 && kermit_is_active(kermit); guard++) {
            const Bytes& last = link.sent.back();
            if (last[3] == 'D' && last[1] == 0x20)
                got_append(got, decode_ext(last, kermit->max_ext_packet_length));
            // `last` points into link.sent, which the feed may grow and move. The answer is built
            // from it before the feed runs, and it is not used afterwards.
            EXPECT_TRUE(feed(rx_packet((uint8_t)(last[2] - 32), 'Y')));
        }
        EXPECT_FALSE(kermit_is_active(kermit));
        return got;
    }
    static void got_append(Bytes& got, const Bytes& more) {
        got.insert(got.end(), more.begin(), more.end());
    }
    Link link;
    kermit_t* kermit = nullptr;
};

TEST_F(Kermit, PacketsAsOnTheWire) {
    ASSERT_TRUE(kermit_start(kermit, 2));
    ASSERT_EQ(link.sent.size(), 1u);
    // The second byte 0x30 is 16 + 32: thirteen parameter bytes plus sequence, type and check.
    EXPECT_EQ(link.sent[0], (Bytes{0x01, 0x30, 0x20, 0x53, 0x7E, 0x22, 0x20, 0x40, 0x2D, 0x23,
                                   0x4E, 0x31, 0x20, 0x22, 0x20, 0x7E, 0x7E, 0x33, 0x0D}));
    // The file can be filled in after the start, since the first read happens only on the ACK of
    // the File packet.
    link.file = {0x41, 0x42, 0x00};
    ASSERT_TRUE(feed(rx_packet(0, 'Y', init_ack('~', '~', '~'))));
    Bytes file_packet = {0x01, 0x2D, 0x21, 0x46};
    for (char c : std::string("FIRMWA.RPS"))
        file_packet.push_back((uint8_t)c);
    file_packet.push_back(0x5E);
    file_packet.push_back(0x0D);
    EXPECT_EQ(link.sent[1], file_packet);
    EXPECT_NE(g_log.find("Established max len: 94, max ext len: 9024"), std::string::npos);
    ASSERT_TRUE(feed(rx_packet(1, 'Y')));
    // The zero byte becomes 0x23 0x40, making four encoded bytes; with the check that is 5, the
    // digits 0x20 0x25.
    EXPECT_EQ(link.sent[2], (Bytes{0x01, 0x20, 0x22, 0x44, 0x20, 0x25, 0x2E, 0x41, 0x42, 0x23,
                                   0x40, 0x42, 0x0D}));

    // Sets the counter directly so that the sequence character is known: 5 + 32 is 0x25.
    kermit->seq_counter = 5;
    kermit_packet_t* brk = kermit_create_packet(kermit, KERMIT_PACKET_TYPE_BREAK, nullptr, 0);
    EXPECT_EQ(Bytes(brk->data, brk->data + brk->sz), (Bytes{0x01, 0x23, 0x25, 0x42, 0x2C, 0x0D}));
    kermit_packet_free(brk);
}

// The first read already answers 0, so the packets are S, F, Z and B, with no Data packet between.
TEST_F(Kermit, EmptyFileSendsEofAfterTheFilePacket) {
    transfer(init_ack('~', '~', '~'));
    ASSERT_EQ(link.sent.size(), 4u);
    EXPECT_EQ(link.sent[0][3], 'S');
    EXPECT_EQ(link.sent[1][3], 'F');
    EXPECT_EQ(link.sent[2], (Bytes{0x01, 0x23, 0x22, 'Z', (uint8_t)kermit_checksum(
                                                            &link.sent[2][1], 3), 0x0D}));
    EXPECT_EQ(link.sent[3][3], 'B');
    EXPECT_NE(g_log.find("File transfer done"), std::string::npos);
}

TEST_F(Kermit, EveryByteValueArrives) {
    // The fixed seed keeps the data the same in each run. With the runs of 0x00 and '#', which
    // double in size, and of 0xFF, which don't, the file has 31768 bytes and takes eight Data
    // packets of up to 4511 file bytes.
    std::mt19937 rng(7);
    for (int i = 0; i < 3; i++)
        for (int b = 0; b < 256; b++)
            link.file.push_back((uint8_t)b);
    link.file.insert(link.file.end(), 5000, 0x00);
    link.file.insert(link.file.end(), 3000, '#');
    link.file.insert(link.file.end(), 3000, 0xFF);
    for (int i = 0; i < 20000; i++)
        link.file.push_back((uint8_t)rng());
    EXPECT_EQ(transfer(init_ack('~', '~', '~')), link.file);
}

TEST_F(Kermit, ErrorsOfTheReceiver) {
    struct Case {
        const char* name;
        Bytes answer;
        const char* log;
    };
    // The start uses number 0, so an answer numbered 0 passes the sequence check and reaches the
    // error meant; 63 is the number before it. The extended length 2 is refused because (2 - 1) /
    // 2 leaves no room for a file byte.
    const Case cases[] = {
        {"older sequence", rx_packet(63, 'Y', init_ack('~', '~', '~')), "Broken sequencing"},
        {"nak", rx_packet(0, 'N'), "NAK received"},
        {"other type", rx_packet(0, 'E', {'x'}), "Unsupported packet type: 'E' (45h)"},
        {"short ack", rx_packet(0, 'Y', {'~', '%'}), "Invalid ACK packet size: 2"},
        {"maxl 5", rx_packet(0, 'Y', init_ack(5 + 32, '~', '~')), "Unusable max len: 5"},
        {"maxlx 1", rx_packet(0, 'Y', init_ack('~', ' ', '!')), "max ext len: 1"},
        {"maxlx 2", rx_packet(0, 'Y', init_ack('~', ' ', '"')), "max ext len: 2"},
        {"bad check", [] {
             Bytes p = rx_packet(0, 'Y');
             // Without data the check character is at index 4, after mark, length, sequence and
             // type.
             p[4] ^= 1;
             return p;
         }(),
         "Invalid checksum"},
        {"bad end", [] {
             Bytes p = rx_packet(0, 'Y');
             p.back() = 'x';
             return p;
         }(),
         "Invalid end of packet"},
        {"length over limit", Bytes{0x01, 0x7F}, "Invalid packet length: 95 > 94"},
        {"length under 3", Bytes{0x01, 0x22}, "Invalid packet length: 2 < 3"},
        {"extended answer", Bytes{0x01, 0x20}, "Invalid packet length: 0 < 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kermit_reset_state(kermit);
        link.sent.clear();
        g_log.clear();
        ASSERT_TRUE(kermit_start(kermit, 2));
        EXPECT_FALSE(feed(c.answer));
        EXPECT_NE(g_log.find(c.log), std::string::npos) << g_log;
        // A failed transfer still counts as active; only a completed one does not.
        EXPECT_TRUE(kermit_is_active(kermit));
    }
}

TEST_F(Kermit, CarriageReturnInsideAPacketFailsOnTheNextByte) {
    ASSERT_TRUE(kermit_start(kermit, 2));
    // Announces three data bytes, so the carriage return in second place falls inside the data
    // field.
    Bytes p = {0x01, (uint8_t)(3 + 3 + 32), ' ', 'Y', 'a', 0x0D};
    EXPECT_TRUE(feed(p));
    EXPECT_EQ(kermit->rx.state, KERMIT_PACKET_STATE_ERROR);
    EXPECT_FALSE(feed({'b'}));
    EXPECT_NE(g_log.find("Error state"), std::string::npos);
}

TEST_F(Kermit, LongAcknowledgementsOfStandardReceivers) {
    /* Two capability bytes (the first with its continuation bit), then the window, then MAXLX. */
    Bytes ckermit = {'~', '%', ' ', '@', '-', '#', 'Y', '1', '~', (uint8_t)(0x0B + 32),
                     (uint8_t)(0x08 + 32), '!', (uint8_t)(42 + 32), (uint8_t)(9 + 32),
                     '_', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    ASSERT_EQ(ckermit.size(), 22u);
    link.file = Bytes(9000, 0x5A);
    EXPECT_EQ(transfer(ckermit), link.file);
    EXPECT_EQ(kermit->max_ext_packet_length, 3999u);

    kermit_reset_state(kermit);
    link.sent.clear();
    link.pos = 0;
    Bytes gkermit = {'~', '%', ' ', '@', '-', '#', 'Y', '1', ' ', '*', ' ',
                     (uint8_t)(42 + 32), (uint8_t)(10 + 32), ' ', ' ', ' ', ' ', ' ',
                     ' ', ' ', ' ', ' '};
    EXPECT_EQ(transfer(gkermit), link.file);
    EXPECT_EQ(kermit->max_ext_packet_length, 4000u);
}

TEST_F(Kermit, LimitsOutsideTheFieldsAreClamped) {
    /* A MAXLX byte below 0x20 reads as 255 and more modulo 256. */
    link.file = Bytes(100, 1);
    // The characters 0x10 and 0x1F decode to 240 and 255, so the limits read as 240 and 255 * 95 +
    // 1 = 24226 before clamping.
    EXPECT_EQ(transfer(init_ack(0x10, 0x1F, '!')), link.file);
    EXPECT_EQ(kermit->max_packet_length, 94u);
    EXPECT_EQ(kermit->max_ext_packet_length, 9024u);
}

TEST_F(Kermit, ZeroRunKeepsEveryPacketInsideTheLimit) {
    // All 4600 zeros would encode to 9200 bytes, over the limit, so they have to be split: 4511 go
    // first, as 9022 encoded bytes in a packet of 9031.
    link.file = Bytes(4600, 0x00);
    EXPECT_EQ(transfer(init_ack('~', '~', '~')), link.file);
    for (const Bytes& p : link.sent)
        EXPECT_LE(p.size(), 9024u + 8u);
}

TEST_F(Kermit, SmallestUsableLimitSendsOneByteAPacket) {
    link.file = {'#', 0x00, 'z'};
    // '*' is 10, just enough for the file name, and space with '#' is 3, which allows one file
    // byte per packet.
    EXPECT_EQ(transfer(init_ack('*', ' ', '#')), link.file);
    size_t data_packets = 0;
    for (const Bytes& p : link.sent)
        data_packets += p[3] == 'D';
    EXPECT_EQ(data_packets, 3u);
}

TEST_F(Kermit, ShortWriteFailsTheStep) {
    // The Send-Init packet has 19 bytes, so a count of 3 is a partial write.
    link.short_send = 3;
    EXPECT_FALSE(kermit_start(kermit, 2));
}

TEST_F(Kermit, FeedStopsWhereTheTransferEnded) {
    ASSERT_TRUE(kermit_start(kermit, 2));
    ASSERT_TRUE(feed(rx_packet(0, 'Y', init_ack('~', '~', '~'))));
    ASSERT_TRUE(feed(rx_packet(1, 'Y')));   /* -> EOF */
    ASSERT_TRUE(feed(rx_packet(2, 'Y')));   /* -> Break */
    Bytes batch = rx_packet(3, 'Y');
    std::string tail = "Upgradation Successful";
    // Text the receiver prints right after its last ACK may arrive in the same buffer; it has to
    // stay unconsumed for the caller.
    batch.insert(batch.end(), tail.begin(), tail.end());
    size_t consumed = 0;
    EXPECT_TRUE(kermit_feed_serial_data_until_done(kermit, batch.data(), batch.size(), &consumed));
    EXPECT_FALSE(kermit_is_active(kermit));
    EXPECT_EQ(consumed, batch.size() - tail.size());
}

TEST(KermitDeath, SecondStartIsAPrecondition) {
    Link link;
    kermit_t* kermit = kermit_alloc(&kIo, &link);
    ASSERT_TRUE(kermit_start(kermit, 2));
    // The statement runs in a child process, so the sender here survives and is still freed below.
    EXPECT_DEATH(kermit_start(kermit, 2), "");
    kermit_free(kermit);
}

} // namespace
