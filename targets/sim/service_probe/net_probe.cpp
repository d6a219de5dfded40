/* net listening: the TCP ports the firmware's network stack listens on, read under the stack's
 * core lock from a firmware thread. A test waits here for its server's port instead of
 * connecting again until one is accepted. */

#include "service_probe.h"

#include <network.h>

#include <core/record.h>

#include <lwip/priv/tcp_priv.h>
#include <lwip/tcpip.h>

#include <memory>
#include <mutex>
#include <set>

namespace {

const char* const USAGE = "usage: net listening";
const uint32_t kWaitMs = 5000;

struct Listening {
    std::mutex mutex;
    std::set<uint16_t> ports;
};

} // namespace

ControlReply net_probe_control(const std::vector<std::string>& args) {
    if (args.size() != 1 || args[0] != "listening")
        return {false, USAGE};
    /* The record follows the stack's start: before it there is no core lock to take. */
    if (!ruvo_record_exists(RECORD_NETWORK))
        return {true, "none"};
    auto found = std::make_shared<Listening>();
    const bool answered = service_probe_run(
        "NetProbe",
        [found] {
            std::lock_guard<std::mutex> guard(found->mutex);
            LOCK_TCPIP_CORE();
            for (tcp_pcb_listen* pcb = tcp_listen_pcbs.listen_pcbs; pcb != nullptr; pcb = pcb->next)
                found->ports.insert(pcb->local_port);
            UNLOCK_TCPIP_CORE();
        },
        kWaitMs
    );
    if (!answered)
        return {false, "the network stack did not answer"};
    std::lock_guard<std::mutex> guard(found->mutex);
    std::string text;
    for (uint16_t port : found->ports)
        text += (text.empty() ? "" : " ") + std::to_string(port);
    return {true, text.empty() ? "none" : text};
}
