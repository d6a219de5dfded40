/* Whatever a sender puts on the bootloader's line, through the simulator's Kermit receiver: the
 * first byte picks its options. */
#include "coproc_kermit_rx.h"

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    KermitRxOptions options;
    options.long_ack = data[0] & 1;
    options.nak_all = (data[0] & 6) == 6;
    options.maxl = 10 + (data[0] >> 3) % 85;
    KermitRx rx(options);
    std::vector<uint8_t> out;
    for (size_t i = 1; i < size; i++) {
        rx.feed(data[i], out);
        if (out.size() > 65536)
            out.clear();
    }
    return 0;
}
