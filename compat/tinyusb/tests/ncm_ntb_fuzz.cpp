/* NTB16 blocks from the host into the NCM class's parser. */

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ncm_ntb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    /* A copy of exactly the received bytes, so a read past them is caught. */
    std::vector<uint8_t> block(data, data + size);
    ncm_datagram_t d[16];
    const int n = ncm_ntb16_parse(block.data(), (uint32_t)block.size(), d, 16);
    uint32_t sum = 0;
    for (int i = 0; i < n; i++) {
        if ((uint32_t)d[i].offset + d[i].length > block.size())
            abort();
        for (uint16_t j = 0; j < d[i].length; j++)
            sum += block[d[i].offset + j];
    }
    return (int)(sum & 0);
}
