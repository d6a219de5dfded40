/*
 * Runs the firmware's Kermit sender against the simulator's receiver in memory and compares what
 * arrives with what was sent. The two sides take turns through byte buffers, so no thread or clock
 * is involved. The last test leaves the sender out and feeds the receiver packets built by hand.
 */
#include "coproc_kermit_rx.h"

#include <gtest/gtest.h>

#include <string.h>

#include <random>

#include "kermit.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Wire {
    Bytes file;
    size_t pos = 0;
    Bytes to_receiver;
};

// Gives fewer bytes than asked near the end of the file and 0 after it. `pos` never passes the
// file's size, so the subtraction cannot wrap.
int32_t wire_read(void* ctx, uint8_t* buffer, uint32_t length) {
    Wire* w = (Wire*)ctx;
    size_t n = std::min<size_t>(length, w->file.size() - w->pos);
    if (n)
        memcpy(buffer, w->file.data() + w->pos, n);
    w->pos += n;
    return (int32_t)n;
}

int32_t wire_send(void* ctx, const uint8_t* data, uint32_t length) {
    Wire* w = (Wire*)ctx;
    w->to_receiver.insert(w->to_receiver.end(), data, data + length);
    return (int32_t)length;
}

const kermit_io_t kIo = {wire_read, wire_send};

/* The firmware's sender against the persona's receiver until one side stops. */
bool transfer(const Bytes& file, const KermitRxOptions& options, KermitRx* rx) {
    Wire wire;
    wire.file = file;
    kermit_t* kermit = kermit_alloc(&kIo, &wire);
    bool ok = kermit_start(kermit, 2);
    // The guard bounds the rounds should both sides keep answering each other without end.
    for (int guard = 0; ok && guard < 100000 && kermit_is_active(kermit); guard++) {
        Bytes answer;
        for (uint8_t b : wire.to_receiver)
            rx->feed(b, answer);
        // Cleared before the answer is fed, because feeding it can make the sender append its next
        // packet here.
        wire.to_receiver.clear();
        if (answer.empty())
            break;
        ok = kermit_feed_serial_data(kermit, answer.data(), answer.size());
    }
    // A break on an empty answer leaves the sender active, so it counts as a failed transfer.
    bool done = ok && !kermit_is_active(kermit);
    kermit_free(kermit);
    return done;
}

TEST(CoprocKermitRx, ReceivesWhatTheSenderSends) {
    // The fixed seed gives the same file on every run: each byte value once, long runs, then
    // random bytes. '#' is Kermit's usual control prefix, so it has to be quoted itself.
    std::mt19937 rng(5);
    Bytes file;
    for (int b = 0; b < 256; b++)
        file.push_back((uint8_t)b);
    file.insert(file.end(), 5000, 0x00);
    file.insert(file.end(), 2000, '#');
    file.insert(file.end(), 2000, 0xFF);
    for (int i = 0; i < 30000; i++)
        file.push_back((uint8_t)rng());
    struct Case {
        const char* name;
        KermitRxOptions options;
    };
    KermitRxOptions shorter;
    shorter.maxl = 40;
    shorter.maxlx = 500;
    KermitRxOptions long_ack;
    long_ack.long_ack = true;
    const Case cases[] = {{"default", {}}, {"small limits", shorter}, {"22-byte ack", long_ack}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KermitRx rx(c.options);
        ASSERT_TRUE(transfer(file, c.options, &rx));
        EXPECT_EQ(rx.state(), KermitRxState::Done);
        EXPECT_EQ(rx.file_name(), "FIRMWA.RPS");
        EXPECT_EQ(rx.data(), file);
        EXPECT_EQ(rx.errors(), 0u);
    }
    KermitRx empty;
    ASSERT_TRUE(transfer({}, {}, &empty));
    EXPECT_TRUE(empty.data().empty());
}

TEST(CoprocKermitRx, NakStormFailsTheSender) {
    KermitRxOptions options;
    options.nak_all = true;
    KermitRx rx(options);
    EXPECT_FALSE(transfer(Bytes(100, 1), options, &rx));
    // The transfer has to end on one refusal, not after repeats.
    EXPECT_EQ(rx.naks(), 1u);
}

TEST(CoprocKermitRx, DamagedPacketsAreRefused) {
    KermitRx rx;
    Bytes out;
    Bytes init = KermitRx::packet(0, 'S', {'~', '"', ' ', '@', '-', '#', 'N', '1', ' ', '"', ' ',
                                           '~', '~'});
    init[5] ^= 1; /* the check no longer matches */
    for (uint8_t b : init)
        rx.feed(b, out);
    ASSERT_FALSE(out.empty());
    // Mark, length and sequence come first, so index 3 is the packet's type.
    EXPECT_EQ(out[3], 'N');
    EXPECT_EQ(rx.state(), KermitRxState::WaitInit);
    out.clear();
    /* A sequence out of order after a good start. */
    init[5] ^= 1;
    // The second flip restored the byte, and the refused packet did not move the receiver on, so
    // the same packet is now accepted.
    for (uint8_t b : init)
        rx.feed(b, out);
    EXPECT_EQ(out[3], 'Y');
    out.clear();
    // Sequence 1 is due after the start packet's 0. This packet is otherwise well formed, so its 5
    // is the reason for the refusal.
    for (uint8_t b : KermitRx::packet(5, 'F', {'X'}))
        rx.feed(b, out);
    EXPECT_EQ(out[3], 'N');
    EXPECT_EQ(rx.state(), KermitRxState::WaitFile);
}

} // namespace
