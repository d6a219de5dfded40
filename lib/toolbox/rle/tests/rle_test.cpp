/*
 * Checks the run-length encoder against exact byte sequences, at its count limit and at its size
 * limit, and through round trips. The round trips encode pseudo-random blocks and decode them with
 * a separate Python program, so an error shared by an encoder and its own decoder cannot hide. The
 * compress helper stands between the tests and the encoder and watches for writes past the allowed
 * size.
 */
#include "rle/compress_rle.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Repeats each character blk times, so one character stands for one block: "AB" with 3 gives
// AAABBB.
Bytes blocks(const std::string& pattern, size_t blk) {
    Bytes out;
    for (char c : pattern)
        out.insert(out.end(), blk, (uint8_t)c);
    return out;
}

/* Decoded by the independent decoder (Python). */
Bytes decode(const Bytes& encoded, size_t blk) {
    std::string in_path = testing::TempDir() + "zolt-rle-XXXXXX";
    int fd = mkstemp(in_path.data());
    EXPECT_EQ(write(fd, encoded.data(), encoded.size()), (ssize_t)encoded.size());
    close(fd);
    // RLE_DECODER must be a string literal, as it is joined to its neighbours at compile time. The
    // decoder takes the block size as its argument and the stream on standard input.
    std::string cmd = "/usr/bin/python3 " RLE_DECODER " " + std::to_string(blk) + " < " + in_path;
    FILE* p = popen(cmd.c_str(), "r");
    Bytes out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0) << "malformed stream";
    unlink(in_path.c_str());
    return out;
}

// Puts 16 guard bytes of 0xEE behind dest_len to expose a write past it. len starts at 99, so a
// failing call that did not set it to 0 would show.
bool compress(const Bytes& src, size_t dest_len, size_t blk, Bytes* out) {
    Bytes dest(dest_len + 16, 0xEE);
    size_t len = 99;
    bool ok = rle_compress(src.data(), src.size(), dest.data(), dest_len, blk, &len);
    for (size_t i = dest_len; i < dest.size(); i++)
        EXPECT_EQ(dest[i], 0xEE) << "wrote past dest_len";
    dest.resize(len);
    *out = dest;
    if (!ok) {
        EXPECT_EQ(len, 0u);
    }
    return ok;
}

TEST(Rle, ExactEncodings) {
    Bytes out;
    ASSERT_TRUE(compress(blocks("AAAAA", 3), 16, 3, &out));
    EXPECT_EQ(out, (Bytes{0x05, 'A', 'A', 'A'}));

    // Two equal blocks are too few for a run, so all three go into one literal group: 0x80 | 3 =
    // 0x83.
    ASSERT_TRUE(compress(blocks("AAB", 3), 16, 3, &out));
    Bytes expected{0x83};
    for (uint8_t b : blocks("AAB", 3))
        expected.push_back(b);
    EXPECT_EQ(out, expected);

    // One control byte and 9 data bytes make 10, which must stay strictly below dest_len: 10 fails
    // and 11 is enough.
    EXPECT_FALSE(compress(blocks("ABC", 3), 10, 3, &out)); /* 10 bytes must end before 10 */
    ASSERT_TRUE(compress(blocks("ABC", 3), 11, 3, &out));
    EXPECT_EQ(out.size(), 10u);

    /* a fourth equal pair ends the literal group; the equal blocks become a run */
    ASSERT_TRUE(compress(blocks("ABBBBB", 1), 16, 1, &out));
    EXPECT_EQ(out, (Bytes{0x81, 'A', 0x05, 'B'}));
    /* up to three equal pairs in a row stay in the group */
    ASSERT_TRUE(compress(blocks("ABBBBC", 1), 16, 1, &out));
    EXPECT_EQ(out, (Bytes{0x86, 'A', 'B', 'B', 'B', 'B', 'C'}));

    /* the tail that is no whole block is dropped */
    Bytes tail = blocks("AAAA", 2);
    tail.push_back('z');
    ASSERT_TRUE(compress(tail, 16, 2, &out));
    EXPECT_EQ(out, (Bytes{0x04, 'A', 'A'}));
    // Two bytes hold no whole block of 4, so the call succeeds with an empty output.
    ASSERT_TRUE(compress(Bytes{1, 2}, 8, 4, &out));
    EXPECT_TRUE(out.empty());
}

TEST(Rle, CountsStopAt127) {
    Bytes out;
    ASSERT_TRUE(compress(blocks(std::string(300, 'Q'), 2), 700, 2, &out));
    // 300 equal blocks split into runs of 127, 127 and 46.
    EXPECT_EQ(out, (Bytes{127, 'Q', 'Q', 127, 'Q', 'Q', 46, 'Q', 'Q'}));
    std::string distinct;
    for (int i = 0; i < 200; i++)
        distinct.push_back((char)i);
    ASSERT_TRUE(compress(blocks(distinct, 1), 300, 1, &out));
    // 200 distinct blocks make literal groups of 127 and 73, each behind a control byte; the
    // second control byte therefore sits at index 128.
    EXPECT_EQ(out.size(), 1 + 127 + 1 + 73u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[128], 0x80 | 73);
}

TEST(Rle, RoundTripsThroughAnIndependentDecoder) {
    // The fixed seed gives the same data on every run.
    std::mt19937 rng(7);
    for (size_t blk : {1u, 3u, 4u}) {
        for (int round = 0; round < 6; round++) {
            /* runs of random lengths over a small alphabet, so runs and literals mix */
            std::string pattern;
            while (pattern.size() < 600) {
                // Appended runs are 1 to 4 blocks long in the first three rounds and 1 to 140
                // after that, which can pass the count limit of 127.
                pattern.append(rng() % (round < 3 ? 4 : 140) + 1, (char)('a' + rng() % 3));
            }
            Bytes src = blocks(pattern, blk);
            // Flips the lowest bit in the first byte of some blocks, so that neighbours may differ
            // in that one byte alone.
            for (size_t i = 0; i < src.size(); i += blk)
                src[i] ^= (uint8_t)(rng() % 2);
            Bytes out;
            // A record is one control byte and at least one data byte, so the output is at most
            // twice the source; the extra 1 meets the strict limit.
            ASSERT_TRUE(compress(src, src.size() * 2 + 1, blk, &out));
            EXPECT_EQ(decode(out, blk), src) << "blk " << blk << " round " << round;
        }
    }
}

TEST(RleDeathTest, Misuse) {
    uint8_t buf[8] = {};
    // Each call breaks one rule only: dest_len not above src_len, then a null source, then a block
    // size of 0.
    EXPECT_DEATH(rle_compress(buf, 8, buf, 8, 1, nullptr), "ruvo_check failed");
    EXPECT_DEATH(rle_compress(nullptr, 0, buf, 8, 1, nullptr), "ruvo_check failed");
    EXPECT_DEATH(rle_compress(buf, 4, buf, 8, 0, nullptr), "ruvo_check failed");
}

} // namespace
