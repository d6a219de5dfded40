/* Answers from a time server: the first 8 bytes stand for the request's transmit time, the rest
 * is the datagram. */

#include "fuzz_conn.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    /* The library's hooks come with the fuzz connection. */
    if (size == SIZE_MAX) {
        fuzz_conn_open(nullptr);
    }
    if (size < 8) {
        return 0;
    }
    uint8_t transmit[8];
    memcpy(transmit, data, 8);
    int64_t ms = -1;
    const char* reason = nullptr;
    if (mg_sntp_parse(data + 8, size - 8, transmit, &ms, &reason)) {
        /* An answer from before 1970 parses to a negative time; the service's year range
         * refuses it. */
        if (reason != nullptr) {
            __builtin_trap();
        }
    } else if (reason == nullptr) {
        __builtin_trap();
    }
    return 0;
}
