/*
 * Compares the CRC with Python's zlib, run as a child process, over empty, short and long inputs
 * and from a zero and a nonzero start. It then checks that a checksum taken in pieces equals the
 * one taken in one go.
 */
#include "crc32/crc32_calc.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

namespace {

/* The reference: Python's zlib.crc32 of the same bytes. */
uint32_t zlib_crc32(const std::string& data, uint32_t start) {
    // The bytes travel as hex digits, so zero bytes and quotes cannot break the shell command.
    std::string hex;
    char b[3];
    for (unsigned char c : data) {
        snprintf(b, sizeof(b), "%02x", c);
        hex += b;
    }
    std::string cmd = "/usr/bin/python3 -c \"import zlib; print(zlib.crc32(bytes.fromhex('" + hex +
                      "'), " + std::to_string(start) + "))\"";
    FILE* p = popen(cmd.c_str(), "r");
    unsigned long value = 0;
    EXPECT_EQ(fscanf(p, "%lu", &value), 1);
    pclose(p);
    return (uint32_t)value;
}

TEST(Crc32, MatchesZlib) {
    std::string ramp;
    // The shifted term keeps the bytes from repeating every 256.
    for (int i = 0; i < 3000; i++)
        ramp.push_back((char)(i * 31 + (i >> 3)));
    const std::string cases[] = {
        "", "a", "123456789", std::string(1, '\0'), std::string(512, '\xff'), ramp};
    for (const std::string& data : cases) {
        EXPECT_EQ(crc32_calc_buffer(0, data.data(), data.size()), zlib_crc32(data, 0))
            << data.size();
        EXPECT_EQ(
            crc32_calc_buffer(0x12345678, data.data(), data.size()), zlib_crc32(data, 0x12345678)
        );
    }
    EXPECT_EQ(crc32_calc_buffer(0, "123456789", 9), 0xCBF43926u); /* the check value */
}

TEST(Crc32, ContinuesAcrossPieces) {
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i ^ (i >> 5));
    uint32_t whole = crc32_calc_buffer(0, data.data(), data.size());
    uint32_t crc = 0;
    // 10000 bytes make 19 pieces of 512 and a last one of 272, which the std::min cuts to size.
    for (size_t off = 0; off < data.size(); off += 512) {
        crc = crc32_calc_buffer(crc, data.data() + off, std::min<size_t>(512, data.size() - off));
    }
    EXPECT_EQ(crc, whole);
}

} // namespace
