/* Content-Length values from a server: digits only, no overflow. */

#include "fetch.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t value = 0;
    if (fetch_parse_content_length(text.data(), text.size(), &value)) {
        /* Whatever was taken reads back as the same number. */
        const std::string trimmed = text.substr(text.find_first_not_of(" \t"));
        if (std::strtoull(trimmed.c_str(), nullptr, 10) != value)
            __builtin_trap();
    }
    return 0;
}
