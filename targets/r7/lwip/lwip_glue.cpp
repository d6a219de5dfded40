#include "lwip_glue.h"
#include "lwip_hooks.h"

#include <check.h>
#include <kernel.h>
#include <log.h>
#include <message_queue.h>
#include <mutex.h>
#include <semaphore.h>
#include <string.h>
#include <thread.h>

#include <lwip/mem.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/prot/tcp.h>
#include <lwip/stats.h>
#include <lwip/tcpip.h>

#include <stdarg.h>
#include <stdlib.h>

#define TAG "LwipGlue"

/* The netconn semaphore's thread-local slot. */
#define NETCONN_SEM_SLOT 0

RuvoMutex* lwip_protect_mutex = NULL;
RuvoThread* lwip_tcpip_thread = NULL;

namespace {

/* The statistics are shared by every thread; before sys_init there is only the caller. */
class StatsGuard {
  public:
    StatsGuard() : locked_(lwip_protect_mutex != NULL) {
        if (locked_) {
            sys_arch_protect();
        }
    }
    ~StatsGuard() {
        if (locked_) {
            sys_arch_unprotect(1);
        }
    }

  private:
    bool locked_;
};

} // namespace

/* Protection and time */

void sys_init(void) {
    ruvo_check(lwip_protect_mutex == NULL);
    lwip_protect_mutex = ruvo_mutex_alloc(RuvoMutexTypeRecursive);
}

u32_t sys_now(void) {
    return ruvo_get_tick();
}

sys_prot_t sys_arch_protect(void) {
    ruvo_check(lwip_protect_mutex);
    ruvo_check(ruvo_mutex_acquire(lwip_protect_mutex, RuvoWaitForever) == RuvoStatusOk);
    return 1;
}

void sys_arch_unprotect(sys_prot_t pval) {
    (void)pval;
    ruvo_check(lwip_protect_mutex);
    ruvo_check(ruvo_mutex_release(lwip_protect_mutex) == RuvoStatusOk);
}

/* Mutexes */

err_t sys_mutex_new(sys_mutex_t* mutex) {
    ruvo_check(mutex);
    ruvo_check(mutex->mut == NULL);
    mutex->mut = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    StatsGuard guard;
    SYS_STATS_INC_USED(mutex);
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    ruvo_check(mutex && mutex->mut);
    ruvo_check(ruvo_mutex_acquire(mutex->mut, RuvoWaitForever) == RuvoStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    ruvo_check(mutex && mutex->mut);
    ruvo_check(ruvo_mutex_release(mutex->mut) == RuvoStatusOk);
}

void sys_mutex_free(sys_mutex_t* mutex) {
    ruvo_check(mutex && mutex->mut);
    {
        StatsGuard guard;
        SYS_STATS_DEC(mutex.used);
    }
    ruvo_mutex_free(mutex->mut);
    mutex->mut = NULL;
}

/* Semaphores */

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    ruvo_check(sem);
    ruvo_check(count <= 1);
    sem->sem = ruvo_semaphore_alloc(1, count);
    StatsGuard guard;
    SYS_STATS_INC_USED(sem);
    return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) {
    ruvo_check(sem && sem->sem);
    /* A semaphore that is already given stays given. */
    (void)ruvo_semaphore_release(sem->sem);
}

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
    ruvo_check(sem && sem->sem);
    if (timeout == 0) {
        ruvo_check(ruvo_semaphore_acquire(sem->sem, RuvoWaitForever) == RuvoStatusOk);
        return 1;
    }
    if (ruvo_semaphore_acquire(sem->sem, timeout) != RuvoStatusOk) {
        return SYS_ARCH_TIMEOUT;
    }
    return 1;
}

void sys_sem_free(sys_sem_t* sem) {
    ruvo_check(sem && sem->sem);
    {
        StatsGuard guard;
        SYS_STATS_DEC(sem.used);
    }
    ruvo_semaphore_free(sem->sem);
    sem->sem = NULL;
}

/* Mailboxes: queues of one pointer per message. */

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    ruvo_check(mbox);
    ruvo_check(size > 0);
    mbox->mbx = ruvo_message_queue_alloc((uint32_t)size, sizeof(void*));
    StatsGuard guard;
    SYS_STATS_INC_USED(mbox);
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    ruvo_check(mbox && mbox->mbx);
    ruvo_check(ruvo_message_queue_put(mbox->mbx, &msg, RuvoWaitForever) == RuvoStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    ruvo_check(mbox && mbox->mbx);
    if (ruvo_message_queue_put(mbox->mbx, &msg, 0) != RuvoStatusOk) {
        StatsGuard guard;
        SYS_STATS_INC(mbox.err);
        return ERR_MEM;
    }
    return ERR_OK;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) {
    ruvo_check(mbox && mbox->mbx);
    /* No statistics here: the protection mutex cannot be taken in an interrupt. */
    if (ruvo_message_queue_put(mbox->mbx, &msg, 0) != RuvoStatusOk) {
        return ERR_MEM;
    }
    return ERR_OK;
}

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
    ruvo_check(mbox && mbox->mbx);
    void* scratch = NULL;
    void** slot = msg ? msg : &scratch;
    if (timeout == 0) {
        ruvo_check(ruvo_message_queue_get(mbox->mbx, slot, RuvoWaitForever) == RuvoStatusOk);
        return 1;
    }
    RuvoStatus status = ruvo_message_queue_get(mbox->mbx, slot, timeout);
    if (status == RuvoStatusErrorTimeout) {
        *slot = NULL;
        return SYS_ARCH_TIMEOUT;
    }
    if (status != RuvoStatusOk) {
        ruvo_crash("sys_arch_mbox_fetch: unexpected error");
    }
    return 1;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    ruvo_check(mbox && mbox->mbx);
    void* scratch = NULL;
    void** slot = msg ? msg : &scratch;
    if (ruvo_message_queue_get(mbox->mbx, slot, 0) != RuvoStatusOk) {
        *slot = NULL;
        return SYS_MBOX_EMPTY;
    }
    return 0;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    ruvo_check(mbox && mbox->mbx);
    ruvo_message_queue_free(mbox->mbx);
    mbox->mbx = NULL;
    StatsGuard guard;
    SYS_STATS_DEC(mbox.used);
}

/* Threads */

int32_t sys_thread_wrapper(void* context) {
    ThreadWrapper* wrapper = static_cast<ThreadWrapper*>(context);
    ruvo_check(wrapper);
    wrapper->function(wrapper->arg);
    /* The thread ends here; its object and wrapper stay, since the stack may still hold the
     * handle. */
    return 0;
}

sys_thread_t
sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize, int prio) {
    (void)prio;
    ruvo_check(thread);
    ruvo_check(stacksize > 0);
    ThreadWrapper* wrapper = static_cast<ThreadWrapper*>(malloc(sizeof(ThreadWrapper)));
    ruvo_check(wrapper);
    wrapper->function = thread;
    wrapper->arg = arg;
    wrapper->thread = ruvo_thread_alloc_ex(name, (uint32_t)stacksize, sys_thread_wrapper, wrapper);
    ruvo_thread_start(wrapper->thread);
    sys_thread_t result = {wrapper};
    return result;
}

/* The per-thread netconn semaphore */

sys_sem_t* sys_arch_netconn_sem_get(void) {
    return static_cast<sys_sem_t*>(ruvo_thread_local_storage_pointer_get(NULL, NETCONN_SEM_SLOT));
}

void sys_arch_netconn_sem_alloc(void) {
    if (sys_arch_netconn_sem_get() != NULL) {
        return;
    }
    sys_sem_t* sem = static_cast<sys_sem_t*>(mem_malloc(sizeof(sys_sem_t)));
    if (sem == NULL) {
        ruvo_crash("sem != NULL");
    }
    sem->sem = NULL;
    err_t err = sys_sem_new(sem, 0);
    if (err != ERR_OK) {
        ruvo_crash("err == ERR_OK");
    }
    if (!sys_sem_valid(sem)) {
        ruvo_crash("sem invalid");
    }
    ruvo_thread_local_storage_pointer_set(NULL, NETCONN_SEM_SLOT, sem);
}

void sys_arch_netconn_sem_free(void) {
    sys_sem_t* sem = sys_arch_netconn_sem_get();
    if (sem == NULL) {
        return;
    }
    if (sys_sem_valid(sem)) {
        sys_sem_free(sem);
    }
    mem_free(sem);
    ruvo_thread_local_storage_pointer_set(NULL, NETCONN_SEM_SLOT, NULL);
}

/* Core lock */

/* Written once by the TCP/IP thread, read by every caller of the check. */
void sys_mark_tcpip_thread(void) {
    __atomic_store_n(&lwip_tcpip_thread, ruvo_thread_get_current(), __ATOMIC_RELEASE);
}

void sys_check_core_locking(void) {
    if (ruvo_kernel_is_irq_or_masked()) {
        ruvo_crash("Function called from an ISR");
    }
    if (__atomic_load_n(&lwip_tcpip_thread, __ATOMIC_ACQUIRE) != NULL) {
        RuvoThreadId owner =
            lock_tcpip_core.mut != NULL ? ruvo_mutex_get_owner(lock_tcpip_core.mut) : NULL;
        if (owner == NULL || owner != ruvo_thread_get_current_id()) {
            ruvo_crash("Function called without core lock");
        }
    }
}

/* Diagnostics */

void lwip_glue_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    RuvoString* text = ruvo_string_alloc_vprintf(format, args);
    va_end(args);
    ruvo_string_trim(text, "\r\n");
    if (ruvo_string_size(text) > 0) {
        ruvo_log_print_format(RuvoLogLevelDebug, TAG, "%s", ruvo_string_get_cstr(text));
    }
    ruvo_string_free(text);
}

void lwip_glue_assert(const char* message) {
    ruvo_crash(message);
}

/* Segments */

/* A segment whose sequence number lies half the number space away from what the connection
 * expects next can be no part of any window, but the stack's own trimming of an overlap takes
 * the one that is exactly 2^31 away, carrying only a FIN, for an overlap of 2^31 bytes and
 * stops the system on its assertion ("insane offset!"). Such segments are dropped here, with a
 * margin of 64 KiB either side. */
#define LWIP_GLUE_SEQ_HALF   0x80000000UL
#define LWIP_GLUE_SEQ_MARGIN 0x10000UL

err_t lwip_glue_tcp_inpacket(
    struct tcp_pcb* pcb, struct tcp_hdr* hdr, u16_t optlen, u16_t opt1len, u8_t* opt2, struct pbuf* p
) {
    (void)optlen;
    (void)opt1len;
    (void)opt2;
    (void)p;
    /* A listening block has no receive state; before SYN-RECEIVED nothing is expected yet. */
    if (pcb->state == CLOSED || pcb->state == LISTEN || pcb->state == SYN_SENT)
        return ERR_OK;
    /* The stack has turned the header's numbers to host order by now. */
    const u32_t behind = pcb->rcv_nxt - hdr->seqno;
    if (behind - (LWIP_GLUE_SEQ_HALF - LWIP_GLUE_SEQ_MARGIN) <= 2 * LWIP_GLUE_SEQ_MARGIN)
        return ERR_VAL;
    return ERR_OK;
}
