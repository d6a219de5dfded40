/* Topics from the broker into the bridge's topic parser. */

#include "mqtt_topic.h"

#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RuvoString* request = ruvo_string_alloc();
    RuvoString* response = ruvo_string_alloc();
    mqtt_parse_topic(mg_str_n(reinterpret_cast<const char*>(data), size), request, response);
    ruvo_string_free(request);
    ruvo_string_free(response);
    return 0;
}
