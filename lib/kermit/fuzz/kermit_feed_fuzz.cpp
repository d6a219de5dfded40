/* A receiver's answers, byte by byte through the sender's packet reader and its steps: the first
 * byte picks how much of the input goes in per feed. */
#include "kermit.h"

#include "core/log.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace {

int32_t fuzz_read(void* ctx, uint8_t* buffer, uint32_t length) {
    uint32_t* left = (uint32_t*)ctx;
    uint32_t n = length < *left ? length : *left;
    memset(buffer, 0x23, n);
    *left -= n;
    return (int32_t)n;
}

int32_t fuzz_send(void*, const uint8_t*, uint32_t length) {
    return (int32_t)length;
}

const kermit_io_t kIo = {fuzz_read, fuzz_send};

} // namespace

/* The sender logs every refused packet: formatting and writing those lines cost more than the
 * packet reader itself, and their arguments are numbers the reader already checked. */
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ruvo_log_set_level(RuvoLogLevelNone);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    uint32_t file_left = 20000;
    kermit_t* kermit = kermit_alloc(&kIo, &file_left);
    kermit_start(kermit, 2);
    size_t step = (data[0] % 32) + 1;
    size_t pos = 1;
    while (pos < size) {
        size_t n = size - pos < step ? size - pos : step;
        size_t consumed = 0;
        if (!kermit_feed_serial_data_until_done(kermit, data + pos, n, &consumed)) {
            kermit_reset_state(kermit);
            kermit_start(kermit, 2);
        }
        pos += consumed ? consumed : n;
    }
    kermit_free(kermit);
    return 0;
}
