/* The frame check and the validity rule, against known vectors and a table-driven CRC written
 * from the polynomial; and the calls' preconditions. */

#include <gtest/gtest.h>

#include <intercom.h>

#include <string.h>

#include <random>

namespace {

/* Table-driven form of the same CRC: entry a is a ^ 2a ^ 4a. */
uint16_t table_crc(const uint8_t* data, size_t size) {
    uint16_t table[256];
    // The largest entry needs ten bits, so the 16-bit cast loses nothing.
    for (unsigned a = 0; a < 256; a++)
        table[a] = (uint16_t)(a ^ (a << 1) ^ (a << 2));
    uint16_t crc = 0;
    for (size_t i = 0; i < size; i++)
        crc = (uint16_t)((crc << 8) ^ table[(uint8_t)(data[i] ^ (crc >> 8))]);
    return crc;
}

/* Bit-serial form straight from the polynomial x^16 + x^2 + x + 1, MSB first. */
uint16_t bitwise_crc(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        // The data byte enters at the top of the register, so its highest bit is the first to be
        // shifted out and decide on the polynomial.
        crc ^= (uint16_t)(data[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x0007) : (uint16_t)(crc << 1);
    }
    return crc;
}

IntercomFrame make_frame(uint8_t channel, const uint8_t* data, uint16_t size) {
    IntercomFrame f;
    // Unused payload bytes are left at 0xA5 rather than zero, so a check that wrongly covered them
    // would show.
    memset(&f, 0xA5, sizeof(f));
    f.channel = channel;
    f.data_size = size;
    // An empty payload may come with a null pointer, which memcpy must not be given.
    if (size)
        memcpy(f.data, data, size);
    f.check = intercom_frame_compute_check(&f);
    return f;
}

TEST(IntercomFrame, LayoutIsTheWireLayout) {
    EXPECT_EQ(sizeof(IntercomFrame), 1024u);
    IntercomFrame f = {};
    f.channel = 0x0C;
    // Two different bytes make the order visible: the low byte 0x01 has to come first, right after
    // the channel with no padding between.
    f.data_size = 0x0201;
    f.check = 0xBEEF;
    const uint8_t* raw = (const uint8_t*)&f;
    EXPECT_EQ(raw[0], 0x0C);
    EXPECT_EQ(raw[1], 0x01);
    EXPECT_EQ(raw[2], 0x02);
    EXPECT_EQ(raw[1022], 0xEF);
    EXPECT_EQ(raw[1023], 0xBE);
}

TEST(IntercomFrame, KnownChecks) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(intercom_frame_get_checksum(digits, sizeof(digits)), 0xEF6F);
    // The three header bytes are zero here, and zero bytes leave a CRC that starts at 0 unchanged.
    EXPECT_EQ(make_frame(0, nullptr, 0).check, 0x0000);
    const uint8_t at = 0x40;
    // The checked bytes are 04 01 00 40, which take the CRC through 0x001C, 0x1C07 and 0x0754 to
    // 0x55D5.
    EXPECT_EQ(make_frame(4, &at, 1).check, 0x55D5);
}

TEST(IntercomFrame, ChecksumAgreesWithTableAndBitSerialForms) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(1022);
    for (auto& b : data)
        b = (uint8_t)rng();
    // 1022 is the longest run a frame check covers: 3 header bytes and 1019 of payload.
    for (size_t size : {0u, 1u, 2u, 3u, 31u, 1022u}) {
        SCOPED_TRACE(size);
        const uint16_t crc = intercom_frame_get_checksum(data.data(), size);
        EXPECT_EQ(crc, table_crc(data.data(), size));
        EXPECT_EQ(crc, bitwise_crc(data.data(), size));
    }
}

struct ValidityCase {
    const char* what;
    void (*change)(IntercomFrame*);
    bool valid;
};

TEST(IntercomFrame, ValidityRule) {
    // The frame built below carries 100 payload bytes, so data[99] is the last one under the
    // check, while data[100] and data[1018] may change without making the frame invalid.
    const ValidityCase cases[] = {
        {"as built", [](IntercomFrame*) {}, true},
        {"byte after the payload changed",
         [](IntercomFrame* f) { f->data[f->data_size] ^= 1; },
         true},
        {"last unused byte changed", [](IntercomFrame* f) { f->data[1018] ^= 0xFF; }, true},
        {"payload byte changed", [](IntercomFrame* f) { f->data[3] ^= 0x10; }, false},
        {"last payload byte changed",
         [](IntercomFrame* f) { f->data[f->data_size - 1] ^= 1; },
         false},
        {"channel changed", [](IntercomFrame* f) { f->channel ^= 2; }, false},
        {"size changed", [](IntercomFrame* f) { f->data_size -= 1; }, false},
        {"check changed", [](IntercomFrame* f) { f->check ^= 0x8000; }, false},
    };
    uint8_t payload[100];
    for (size_t i = 0; i < sizeof(payload); i++)
        payload[i] = (uint8_t)(i * 13 + 5);
    for (const ValidityCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh frame, so the changes do not add up.
        IntercomFrame f = make_frame(6, payload, sizeof(payload));
        c.change(&f);
        EXPECT_EQ(intercom_frame_is_valid(&f), c.valid);
    }
}

TEST(IntercomFrame, SizeLimitIs1019WhateverTheCheck) {
    uint8_t payload[1019];
    memset(payload, 0x3C, sizeof(payload));
    IntercomFrame f = make_frame(2, payload, 1019);
    EXPECT_TRUE(intercom_frame_is_valid(&f));
    /* 1020 claims the check's own bytes: refused for every check, the one over 1023 bytes too. */
    f.data_size = 1020;
    for (uint32_t check :
         {0u, 0xFFFFu, (uint32_t)intercom_frame_get_checksum((uint8_t*)&f, 1023)}) {
        f.check = (uint16_t)check;
        EXPECT_FALSE(intercom_frame_is_valid(&f)) << check;
    }
    // A CRC over this size would read far beyond the 1024-byte frame, so the refusal has to come
    // from the size alone.
    f.data_size = 0xFFFF;
    EXPECT_FALSE(intercom_frame_is_valid(&f));
}

TEST(IntercomMisuse, PreconditionsStopTheSystem) {
    // In this style the child process runs the test binary anew up to the death statement instead
    // of carrying on from a plain fork, which suits a program with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint8_t byte = 1;
    Intercom* fake = (Intercom*)&byte; /* never dereferenced before the checks fail */
    EXPECT_DEATH(intercom_tx(nullptr, 0, &byte, 1, 0), "ruvo_check failed");
    EXPECT_DEATH(intercom_tx(fake, 0, nullptr, 1, 0), "ruvo_check failed");
    // A send of zero bytes breaks a precondition; it is not a send that answers 0.
    EXPECT_DEATH(intercom_tx(fake, 0, &byte, 0, 0), "ruvo_check failed");
    EXPECT_DEATH(intercom_set_rx_callback(nullptr, 0, nullptr, nullptr), "ruvo_check failed");
    // 16 is the first index past the sixteen channel slots.
    EXPECT_DEATH(intercom_set_rx_callback(fake, 16, nullptr, nullptr), "ruvo_check failed");
    EXPECT_DEATH(intercom_get_pubsub(nullptr), "ruvo_check failed");
}

} // namespace
