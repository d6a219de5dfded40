#include "network.h"

#include <check.h>
#include <log.h>
#include <record.h>
#include <semaphore.h>

#include <lwip/init.h>
#include <lwip/sockets.h>
#include <lwip/tcpip.h>

#define TAG "Network"

void network_tcpip_init_done_callback(void* arg) {
    ruvo_check(arg);
    ruvo_check(ruvo_semaphore_release(static_cast<RuvoSemaphore*>(arg)) == RuvoStatusOk);
}

void network_on_system_start(void) {
    RuvoSemaphore* done = ruvo_semaphore_alloc(1, 0);
    tcpip_init(network_tcpip_init_done_callback, done);
    ruvo_check(ruvo_semaphore_acquire(done, RuvoWaitForever) == RuvoStatusOk);
    /* The callback runs under the core lock and may still be inside the release when the wait
     * returns; the lock is free again only once it has returned. */
    LOCK_TCPIP_CORE();
    UNLOCK_TCPIP_CORE();
    ruvo_semaphore_free(done);

    ruvo_record_create(RECORD_NETWORK, NULL);
    ruvo_log_print_format(RuvoLogLevelInfo, TAG, "TCP/IP stack %s is up", LWIP_VERSION_STRING);
}

void network_init_current_thread(void) {
    lwip_socket_thread_init();
}

void network_deinit_current_thread(void) {
    lwip_socket_thread_cleanup();
}
