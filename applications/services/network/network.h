#pragma once

/* Network start: brings the TCP/IP stack up and then creates the record "network". Every user of
 * the network opens that record first (it waits until the stack runs), then calls
 * network_init_current_thread on each thread that uses netconns or sockets and
 * network_deinit_current_thread on that thread before it ends. */

#ifdef __cplusplus
extern "C" {
#endif

/* Holds no object: its existence says that the stack runs. */
#define RECORD_NETWORK "network"

/* System-start hook: starts the stack, waits until it has initialised, creates the record. */
void network_on_system_start(void);
/* Runs on the TCP/IP thread once the stack has initialised; `arg` is the RuvoSemaphore to
 * release. */
void network_tcpip_init_done_callback(void* arg);

/* Gives the calling thread what the netconn and socket interfaces need (its netconn semaphore). */
void network_init_current_thread(void);
/* Releases what network_init_current_thread gave the calling thread. */
void network_deinit_current_thread(void);

#ifdef __cplusplus
}
#endif
