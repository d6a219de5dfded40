#pragma once

/* The intercom service over the co-processor simulator, for the tests of the services on its
 * channels (the board of intercom_test_board.h; channel handlers and the boot time are set
 * before). */

#include "intercom_test_board.h"

#include <intercom.h>

#include <coproc_sim.h>

#include <core/record.h>

namespace link_test {

/* Starts the simulator and "IntercomSrv" and answers the record. With `synchronised`, returns
 * once the link is up both ways: the co-processor has synchronised and a frame of the device's
 * has crossed. */
inline Intercom* start_intercom(bool synchronised = true) {
    char error[128];
    if (!coproc_sim_start(error, sizeof(error))) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    RuvoThread* link = ruvo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
    ruvo_thread_set_appid(link, "intercom");
    ruvo_thread_start(link);
    if (synchronised && !advance_until([] { return coproc_sim_status().syncs >= 1; }, 5000)) {
        ADD_FAILURE() << "the co-processor did not synchronise";
        return nullptr;
    }
    if (!advance_until([] { return ruvo_record_exists("intercom"); }, 5000)) {
        ADD_FAILURE() << "no intercom record";
        return nullptr;
    }
    Intercom* intercom = (Intercom*)ruvo_record_open("intercom");
    if (synchronised) {
        const uint32_t received = coproc_sim_status().frames_received;
        run_in_thread([&] {
            const uint8_t probe = 0;
            while (intercom_tx(intercom, IntercomChannelDebug, &probe, 1, 1000) != 1) {
            }
        });
        if (!advance_until([&] { return coproc_sim_status().frames_received > received; }, 5000)) {
            ADD_FAILURE() << "no frame of the device crossed";
            return nullptr;
        }
        advance(200);
    }
    return intercom;
}

} // namespace link_test
