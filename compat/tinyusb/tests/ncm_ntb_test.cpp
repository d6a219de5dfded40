/* The NTB16 parser: well-formed blocks and each way a block can be malformed. */

#include <gtest/gtest.h>

#include "ncm_ntb.h"
#include "ntb_builder.h"

using namespace ntb_test;

// The builder puts the table in bytes 12 to 35, so the frames start at 36, 96 and 1612; two zero
// bytes fill the gap after the second one ends at 1610.
TEST(Ntb16Parse, SeveralDatagramsInOneBlock) {
    const std::vector<Bytes> frames = {frame_of(60, 1), frame_of(1514, 2), frame_of(97, 3)};
    const Bytes ntb = build_ntb(frames);
    ncm_datagram_t d[8];
    ASSERT_EQ(ncm_ntb16_parse(ntb.data(), (uint32_t)ntb.size(), d, 8), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Bytes(ntb.begin() + d[i].offset, ntb.begin() + d[i].offset + d[i].length), frames[i]);
        EXPECT_EQ(d[i].offset % 4, 0);
    }
    /* More datagrams than room: the first ones, the block still good. */
    EXPECT_EQ(ncm_ntb16_parse(ntb.data(), (uint32_t)ntb.size(), d, 2), 2);
}

TEST(Ntb16Parse, ChainedNdps) {
    Bytes ntb = build_ntb({frame_of(40, 1)});
    /* A second NDP at the end, with one datagram, linked from the first. */
    const size_t second = (ntb.size() + 3) & ~(size_t)3;
    // The first block is 68 bytes, already a multiple of 4, so the second NDP starts at 68. The 16
    // zeroed bytes hold its 8-byte head, one entry and the zero entry that ends the table.
    ntb.resize(second + 16, 0);
    put32(ntb, second, 0x304D434E);
    put16(ntb, second + 4, 16);
    put16(ntb, second + 6, 0);
    put16(ntb, second + 8, 24); /* the first datagram again */
    put16(ntb, second + 10, 40);
    put16(ntb, 18, (uint32_t)second);
    // The header still says 68 bytes; without the new total of 84 the second NDP would lie past
    // the declared block.
    put16(ntb, 8, (uint32_t)ntb.size());
    ncm_datagram_t d[8];
    EXPECT_EQ(ncm_ntb16_parse(ntb.data(), (uint32_t)ntb.size(), d, 8), 2);
}

TEST(Ntb16Parse, MalformedBlocksAreRefused) {
    // 192 bytes: the header, a 20-byte NDP at 12, then datagrams at 32 and 92. Their offset and
    // length pairs sit at 20/22 and 24/26, where some cases below write.
    const Bytes good = build_ntb({frame_of(60, 1), frame_of(100, 2)});
    struct Case {
        const char* what;
        void (*spoil)(Bytes&);
        int cut; /* bytes received: -1 all */
    };
    const Case cases[] = {
        {"bad header signature", [](Bytes& b) { b[0] ^= 1; }, -1},
        {"bad header length", [](Bytes& b) { put16(b, 4, 16); }, -1},
        {"block length past what arrived", [](Bytes& b) { put16(b, 8, (uint32_t)b.size() + 4); }, -1},
        {"block length below the header", [](Bytes& b) { put16(b, 8, 8); }, -1},
        {"no NDP", [](Bytes& b) { put16(b, 10, 0); }, -1},
        {"NDP inside the header", [](Bytes& b) { put16(b, 10, 4); }, -1},
        {"NDP not aligned", [](Bytes& b) { put16(b, 10, 14); }, -1},
        {"NDP past the block", [](Bytes& b) { put16(b, 10, (uint32_t)b.size() - 4); }, -1},
        {"bad NDP signature", [](Bytes& b) { put32(b, 12, 0x314D434E); }, -1},
        {"NDP length too short", [](Bytes& b) { put16(b, 16, 8); }, -1},
        {"NDP length past the block", [](Bytes& b) { put16(b, 16, 0xFFF0); }, -1},
        {"datagram past the block", [](Bytes& b) { put16(b, 26, 0x4000); }, -1},
        {"datagram inside the header", [](Bytes& b) { put16(b, 20, 2); }, -1},
        {"NDP chain looping on itself", [](Bytes& b) { put16(b, 18, 12); }, -1},
        {"shorter than a header", [](Bytes&) {}, 11},
        {"block cut short", [](Bytes&) {}, 60},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so damage from one case cannot cause the refusal in
        // the next.
        Bytes b = good;
        c.spoil(b);
        // A cut leaves the header's length of 192 in place, so 60 received bytes contradict it,
        // while 11 cannot even hold the 12-byte header.
        const uint32_t size = c.cut < 0 ? (uint32_t)b.size() : (uint32_t)c.cut;
        /* Exactly the bytes that arrived: anything read beyond them shows under the sanitizer. */
        Bytes arrived(b.begin(), b.begin() + size);
        ncm_datagram_t d[8];
        EXPECT_EQ(ncm_ntb16_parse(arrived.data(), size, d, 8), -1) << c.what;
    }
}
