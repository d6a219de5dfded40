#pragma once

/* The TCP/IP stack's operating-system port over the core runtime. lwIP declares most of its
 * functions (lwip/sys.h); these are the port's own objects. */

#include <lwip/sys.h>

#ifdef __cplusplus
extern "C" {
#endif

struct RuvoMutex;
struct RuvoThread;

/* One per thread made by sys_thread_new; kept for as long as the process runs, since the
 * handle given to the stack may outlive the thread. */
struct ThreadWrapper {
    struct RuvoThread* thread;
    lwip_thread_fn function;
    void* arg;
};

/* Recursive mutex behind the stack's protection; created by sys_init. */
extern struct RuvoMutex* lwip_protect_mutex;
/* The TCP/IP thread once it marked itself, else null. */
extern struct RuvoThread* lwip_tcpip_thread;

/* Body of every thread made by sys_thread_new; its argument is the ThreadWrapper. */
int32_t sys_thread_wrapper(void* context);

#ifdef __cplusplus
}
#endif
