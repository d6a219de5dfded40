/* The API's access mode as other threads see it (a unit of its own: the shell asks for it without
 * the resources). */

#include "web_server_i.h"

#include <atomic>

namespace {

std::atomic<uint8_t> published_access_mode{ApiAccessDisabled};

} // namespace

extern "C" void http_api_publish_access_mode(ApiAccessMode mode) {
    published_access_mode = mode;
}

extern "C" ApiAccessMode http_api_get_access_mode(void) {
    return (ApiAccessMode)published_access_mode.load();
}
