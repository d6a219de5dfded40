/*
 * Checks the MD5 calls, under the names the toolbox uses, against the md5sum command of the host.
 * Each text is digested in pieces and again in one call; the pieces must match md5sum, and the
 * single call must match the pieces.
 */
#include "md5/md5_mbedtls.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

std::string hex(const unsigned char digest[16]) {
    std::string out;
    // Two digits and the closing NUL.
    char b[3];
    for (int i = 0; i < 16; i++) {
        snprintf(b, sizeof(b), "%02x", digest[i]);
        out += b;
    }
    return out;
}

/* The reference: md5sum of the same bytes in a file. */
std::string md5sum(const std::string& data) {
    std::string path = testing::TempDir() + "zolt-md5-XXXXXX";
    // mkstemp overwrites the six X characters in place, so path names the created file afterwards.
    int fd = mkstemp(path.data());
    EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    FILE* p = popen((std::string("md5sum ") + path).c_str(), "r");
    char line[64] = {};
    EXPECT_NE(fgets(line, sizeof(line), p), nullptr);
    pclose(p);
    unlink(path.c_str());
    // md5sum prints the 32 digits first; the file name after them is dropped.
    return std::string(line, 32);
}

TEST(Md5, PiecesMatchMd5sum) {
    std::string ramp;
    // i * 13 alone would repeat every 256 bytes; adding i >> 4 stretches the period to 4096.
    for (int i = 0; i < 5000; i++)
        ramp.push_back((char)(i * 13 + (i >> 4)));
    // The sizes cover no piece at all, one short piece, exactly one full piece, and 5000 = 9 * 512
    // + 392 with a short last piece.
    for (const std::string& data :
         {std::string(), std::string("abc"), std::string(512, 'z'), ramp}) {
        mbedtls_md5_context ctx;
        mbedtls_md5_init(&ctx);
        ASSERT_EQ(mbedtls_md5_starts(&ctx), 0);
        for (size_t off = 0; off < data.size(); off += 512) { /* the file digest's piece size */
            size_t n = std::min<size_t>(512, data.size() - off);
            ASSERT_EQ(mbedtls_md5_update(&ctx, (const unsigned char*)data.data() + off, n), 0);
        }
        unsigned char digest[16];
        ASSERT_EQ(mbedtls_md5_finish(&ctx, digest), 0);
        mbedtls_md5_free(&ctx);
        EXPECT_EQ(hex(digest), md5sum(data)) << data.size();

        unsigned char once[16];
        ASSERT_EQ(mbedtls_md5((const unsigned char*)data.data(), data.size(), once), 0);
        EXPECT_EQ(hex(once), hex(digest));
    }
}

} // namespace
