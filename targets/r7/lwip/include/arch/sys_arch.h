#pragma once

/* Kernel objects of the TCP/IP stack's operating-system port, over the core runtime. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct RuvoMutex;
struct RuvoSemaphore;
struct RuvoMessageQueue;
typedef struct ThreadWrapper ThreadWrapper;

/* A normal (not recursive) mutex. */
typedef struct {
    struct RuvoMutex* mut;
} sys_mutex_t;

/* A semaphore whose maximum count is 1. */
typedef struct {
    struct RuvoSemaphore* sem;
} sys_sem_t;

/* A queue of pointer messages. */
typedef struct {
    struct RuvoMessageQueue* mbx;
} sys_mbox_t;

typedef struct {
    ThreadWrapper* thread_handle;
} sys_thread_t;

/* Protection nests on one thread; the level is always 1 and ignored. */
typedef uint32_t sys_prot_t;

#define sys_mutex_valid(m)       ((m) != NULL && (m)->mut != NULL)
#define sys_mutex_set_invalid(m) ((m)->mut = NULL)
#define sys_sem_valid(s)         ((s) != NULL && (s)->sem != NULL)
#define sys_sem_set_invalid(s)   ((s)->sem = NULL)
#define sys_mbox_valid(b)        ((b) != NULL && (b)->mbx != NULL)
#define sys_mbox_set_invalid(b)  ((b)->mbx = NULL)

/* The calling thread's netconn semaphore, kept in its thread-local slot 0 (null when none). */
sys_sem_t* sys_arch_netconn_sem_get(void);
/* Gives the calling thread a netconn semaphore unless it has one. */
void sys_arch_netconn_sem_alloc(void);
/* Drops the calling thread's netconn semaphore, if any. */
void sys_arch_netconn_sem_free(void);

#ifdef __cplusplus
}
#endif
