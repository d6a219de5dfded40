/* Queues, and the semaphores and mutexes built on them. */

#include "kernel_internal.h"

#include <cstring>

#include "queue.h"
#include "semphr.h"

namespace freertos_host {

// Implements queues as a ring buffer behind a FreeRTOS handle, and treats semaphores and mutexes
// as queues whose items have no bytes, so that only the count matters. The handle points at a
// StaticQueue_t that leads to the HostQueue, and queue_of checks that link. The public calls take
// the kernel lock, resolve the handle and pass blocking work to send_locked or receive_locked,
// which copy through copy_in and copy_out and then wake the tasks on the wait lists. Mutexes add a
// holder, set by a take and cleared by a give, and are also listed in g_mutexes so that deleting a
// task can clear its holds.
struct HostQueue {
    uint8_t type = queueQUEUE_TYPE_BASE;
    UBaseType_t length = 0;
    UBaseType_t item_size = 0;
    // Stays null when item_size is 0, which is why the copy helpers return early for semaphores
    // and mutexes.
    uint8_t* storage = nullptr;
    bool owns_storage = false;
    // Items waiting, or for a semaphore the takes still available. A mutex is free at 1 and taken
    // at 0.
    UBaseType_t count = 0;
    // Both positions count items, not bytes, and are multiplied by item_size at the point of use.
    UBaseType_t read = 0;
    UBaseType_t write = 0;
    // Null while a mutex is free, and also while it is still taken by a task that has since been
    // deleted.
    HostTask* holder = nullptr;
    // Depth of nested takes, kept by the recursive take and give; plain semaphore takes do not
    // touch it.
    UBaseType_t recursion = 0;
    WaitList senders;
    WaitList receivers;
    // Either the caller's control block or own_handle below, so a queue made without a static
    // block needs no second allocation for it.
    StaticQueue_t* handle = nullptr;
    StaticQueue_t own_handle{};
};

// Checks the magic and the host pointer before the cast. vQueueDelete clears both, so a caller's
// control block whose queue was deleted is caught here.
static HostQueue* queue_of(QueueHandle_t handle) {
    configASSERT(handle);
    auto* sq = reinterpret_cast<StaticQueue_t*>(handle);
    configASSERT(sq->ulDummyMagic == kHandleMagic && sq->pvDummyHost);
    return static_cast<HostQueue*>(sq->pvDummyHost);
}

static bool is_mutex(const HostQueue* q) {
    return q->type == queueQUEUE_TYPE_MUTEX || q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

/* Every mutex, so a deleted task's holds can be forgotten. Guarded by g_mx. */
static std::vector<HostQueue*>& g_mutexes = *new std::vector<HostQueue*>;

// Called by unlink_task with the kernel lock held. It has to run before the HostTask is freed, or
// holder would point at released memory. Since count stays 0, later takers wait out their timeout.
void forget_mutex_holder(HostTask* task) {
    for (HostQueue* q : g_mutexes) {
        if (q->holder == task)
            q->holder = nullptr; /* stays taken, as the kernel leaves it */
    }
}

// Shared by the static and dynamic creators. A null storage or null control block means that the
// queue provides its own.
static QueueHandle_t create_queue(
    UBaseType_t length, UBaseType_t item_size, uint8_t* storage, StaticQueue_t* sq, uint8_t type
) {
    configASSERT(length > 0);
    auto* q = new HostQueue();
    q->type = type;
    q->length = length;
    q->item_size = item_size;
    if (item_size > 0) {
        if (storage) {
            q->storage = storage;
        } else {
            q->storage = new uint8_t[length * item_size];
            // Remembered so that vQueueDelete frees this array but leaves a caller's buffer alone.
            q->owns_storage = true;
        }
    }
    if (!sq)
        sq = &q->own_handle;
    sq->pvDummyHost = q;
    sq->ulDummyMagic = kHandleMagic;
    q->handle = sq;
    // The lock is taken just for the shared list, because nobody else has the new queue's handle
    // yet.
    if (is_mutex(q)) {
        Lock lk(g_mx);
        g_mutexes.push_back(q);
    }
    return reinterpret_cast<QueueHandle_t>(sq);
}

// Adds an item and expects the caller to have checked for room, except when overwriting. Wait
// lists are left to send_locked.
static void copy_in(HostQueue* q, const void* item, BaseType_t position) {
    // Giving a semaphore or mutex only raises the count. A mutex loses its holder in the same
    // step, so a free mutex has none.
    if (q->item_size == 0) {
        if (is_mutex(q)) {
            q->holder = nullptr;
        }
        q->count++;
        return;
    }
    if (position == queueOVERWRITE && q->count == q->length) {
        /* Overwrite is for queues of one item: replace the waiting item. */
        memcpy(q->storage + q->read * q->item_size, item, q->item_size);
        return;
    }
    if (position == queueSEND_TO_FRONT) {
        // Steps back one slot, adding length first because the index is unsigned. With length 4
        // and read 0 this gives (0 + 4 - 1) % 4 = 3.
        q->read = (q->read + q->length - 1) % q->length;
        memcpy(q->storage + q->read * q->item_size, item, q->item_size);
    } else {
        memcpy(q->storage + q->write * q->item_size, item, q->item_size);
        q->write = (q->write + 1) % q->length;
    }
    q->count++;
}

// With remove false this is a peek: neither the count nor the read position moves, so the same
// item comes out next time.
static void copy_out(HostQueue* q, void* buffer, bool remove) {
    if (q->item_size == 0) {
        if (remove) {
            q->count--;
            // Ownership is recorded under the same lock that lowers the count, so the give check
            // in send_locked sees the two agree.
            if (is_mutex(q))
                q->holder = current_task();
        }
        return;
    }
    if (buffer)
        memcpy(buffer, q->storage + q->read * q->item_size, q->item_size);
    if (remove) {
        q->read = (q->read + 1) % q->length;
        q->count--;
    }
}

static BaseType_t
send_locked(Lock& lk, HostQueue* q, const void* item, TickType_t ticks, BaseType_t position) {
    configASSERT(item || q->item_size == 0);
    // An overwrite goes ahead even on a full queue, which only makes sense with one slot.
    configASSERT(position != queueOVERWRITE || q->length == 1);
    if (is_mutex(q) && q->count == 0) {
        /* Only the holder gives a mutex back. */
        configASSERT(q->holder == current_task());
    }
    // Fixed once before the loop, so a task that is woken and loses the race for a slot does not
    // get its full timeout again.
    const uint64_t deadline = deadline_after(ticks);
    for (;;) {
        if (q->count < q->length || position == queueOVERWRITE) {
            copy_in(q, item, position);
            // Wakes every waiting receiver; those that find the queue empty again block until
            // their own deadline.
            wake_all(q->receivers);
            return pdPASS;
        }
        if (deadline_passed(deadline))
            return errQUEUE_FULL;
        block_current(lk, &q->senders, deadline);
    }
}

static BaseType_t
receive_locked(Lock& lk, HostQueue* q, void* buffer, TickType_t ticks, bool remove) {
    const uint64_t deadline = deadline_after(ticks);
    for (;;) {
        // The count is looked at before the deadline, so an item that arrives just as time runs
        // out is still delivered.
        if (q->count > 0) {
            copy_out(q, buffer, remove);
            if (remove) {
                wake_all(q->senders);
            } else {
                // A peek leaves the item in place, so other waiting receivers may be able to use
                // it too.
                wake_all(q->receivers);
            }
            return pdPASS;
        }
        if (deadline_passed(deadline))
            return errQUEUE_EMPTY;
        block_current(lk, &q->receivers, deadline);
    }
}

} // namespace freertos_host

using namespace freertos_host;

extern "C" {

QueueHandle_t xQueueGenericCreateStatic(
    UBaseType_t uxQueueLength,
    UBaseType_t uxItemSize,
    uint8_t* pucQueueStorage,
    StaticQueue_t* pxStaticQueue,
    uint8_t ucQueueType
) {
    configASSERT(pxStaticQueue);
    configASSERT(uxItemSize == 0 || pucQueueStorage);
    return create_queue(uxQueueLength, uxItemSize, pucQueueStorage, pxStaticQueue, ucQueueType);
}

QueueHandle_t
xQueueGenericCreate(UBaseType_t uxQueueLength, UBaseType_t uxItemSize, uint8_t ucQueueType) {
    return create_queue(uxQueueLength, uxItemSize, nullptr, nullptr, ucQueueType);
}

// The queue leaves g_mutexes before it is freed, since forget_mutex_holder walks that list.
void vQueueDelete(QueueHandle_t xQueue) {
    Lock lk(g_mx);
    enter_kernel(lk);
    HostQueue* q = queue_of(xQueue);
    q->handle->pvDummyHost = nullptr;
    q->handle->ulDummyMagic = 0;
    std::erase(g_mutexes, q);
    if (q->owns_storage)
        delete[] q->storage;
    delete q;
}

// Empties the queue by resetting the positions; the stored bytes are left as they are. Senders are
// woken because there is room now, while receivers still have nothing to read.
BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue) {
    CallLock lk;
    enter_kernel(lk);
    HostQueue* q = queue_of(xQueue);
    q->count = 0;
    q->read = 0;
    q->write = 0;
    wake_all(q->senders);
    return pdPASS;
}

BaseType_t xQueueGenericSend(
    QueueHandle_t xQueue,
    const void* pvItemToQueue,
    TickType_t xTicksToWait,
    BaseType_t xCopyPosition
) {
    CallLock lk;
    enter_kernel(lk);
    return send_locked(lk, queue_of(xQueue), pvItemToQueue, xTicksToWait, xCopyPosition);
}

BaseType_t xQueueGenericSendFromISR(
    QueueHandle_t xQueue,
    const void* pvItemToQueue,
    BaseType_t* pxHigherPriorityTaskWoken,
    BaseType_t xCopyPosition
) {
    CallLock lk;
    enter_kernel(lk);
    HostQueue* q = queue_of(xQueue);
    // Sampled before the send, because the send itself wakes the receivers.
    bool had_waiter = !q->receivers.empty();
    // Zero ticks ask for no waiting, so a full queue answers errQUEUE_FULL.
    BaseType_t result = send_locked(lk, q, pvItemToQueue, 0, xCopyPosition);
    // The flag is raised but not lowered here, so the caller sets it to pdFALSE beforehand.
    if (result == pdPASS && had_waiter && pxHigherPriorityTaskWoken)
        *pxHigherPriorityTaskWoken = pdTRUE;
    return result;
}

BaseType_t xQueueReceive(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait) {
    CallLock lk;
    enter_kernel(lk);
    return receive_locked(lk, queue_of(xQueue), pvBuffer, xTicksToWait, true);
}

BaseType_t xQueuePeek(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait) {
    CallLock lk;
    enter_kernel(lk);
    return receive_locked(lk, queue_of(xQueue), pvBuffer, xTicksToWait, false);
}

BaseType_t
xQueueReceiveFromISR(QueueHandle_t xQueue, void* pvBuffer, BaseType_t* pxHigherPriorityTaskWoken) {
    CallLock lk;
    enter_kernel(lk);
    HostQueue* q = queue_of(xQueue);
    // A receive frees a slot, so the waiters that count here are the senders.
    bool had_waiter = !q->senders.empty();
    BaseType_t result = receive_locked(lk, q, pvBuffer, 0, true);
    if (result == pdPASS && had_waiter && pxHigherPriorityTaskWoken)
        *pxHigherPriorityTaskWoken = pdTRUE;
    return result;
}

BaseType_t xQueuePeekFromISR(QueueHandle_t xQueue, void* pvBuffer) {
    CallLock lk;
    enter_kernel(lk);
    return receive_locked(lk, queue_of(xQueue), pvBuffer, 0, false);
}

// For a semaphore this is the number of takes left, and for a mutex 1 when free and 0 when held.
UBaseType_t uxQueueMessagesWaiting(QueueHandle_t xQueue) {
    Lock lk(g_mx);
    return queue_of(xQueue)->count;
}

UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t xQueue) {
    return uxQueueMessagesWaiting(xQueue);
}

UBaseType_t uxQueueSpacesAvailable(QueueHandle_t xQueue) {
    Lock lk(g_mx);
    HostQueue* q = queue_of(xQueue);
    return q->length - q->count;
}

UBaseType_t uxQueueGetQueueLength(QueueHandle_t xQueue) {
    Lock lk(g_mx);
    return queue_of(xQueue)->length;
}

BaseType_t xQueueIsQueueFullFromISR(QueueHandle_t xQueue) {
    Lock lk(g_mx);
    HostQueue* q = queue_of(xQueue);
    return q->count == q->length ? pdTRUE : pdFALSE;
}

BaseType_t xQueueIsQueueEmptyFromISR(QueueHandle_t xQueue) {
    Lock lk(g_mx);
    return queue_of(xQueue)->count == 0 ? pdTRUE : pdFALSE;
}

QueueHandle_t xQueueCreateMutexStatic(uint8_t ucQueueType, StaticQueue_t* pxStaticQueue) {
    configASSERT(pxStaticQueue);
    QueueHandle_t handle = create_queue(1, 0, nullptr, pxStaticQueue, ucQueueType);
    // A mutex is created free: one slot that is already filled, so the first take succeeds without
    // a give.
    queue_of(handle)->count = 1;
    return handle;
}

QueueHandle_t xQueueCreateMutex(uint8_t ucQueueType) {
    QueueHandle_t handle = create_queue(1, 0, nullptr, nullptr, ucQueueType);
    queue_of(handle)->count = 1;
    return handle;
}

QueueHandle_t xQueueCreateCountingSemaphoreStatic(
    UBaseType_t uxMaxCount, UBaseType_t uxInitialCount, StaticQueue_t* pxStaticQueue
) {
    // A start above the maximum would leave more takes than length allows for.
    configASSERT(pxStaticQueue && uxMaxCount > 0 && uxInitialCount <= uxMaxCount);
    QueueHandle_t handle =
        create_queue(uxMaxCount, 0, nullptr, pxStaticQueue, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    queue_of(handle)->count = uxInitialCount;
    return handle;
}

QueueHandle_t xQueueCreateCountingSemaphore(UBaseType_t uxMaxCount, UBaseType_t uxInitialCount) {
    configASSERT(uxMaxCount > 0 && uxInitialCount <= uxMaxCount);
    QueueHandle_t handle =
        create_queue(uxMaxCount, 0, nullptr, nullptr, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    queue_of(handle)->count = uxInitialCount;
    return handle;
}

// A take is a receive without a buffer; copy_out returns before touching the buffer when items
// have no size.
BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait) {
    CallLock lk;
    enter_kernel(lk);
    return receive_locked(lk, queue_of(xQueue), nullptr, xTicksToWait, true);
}

// The null item passes the check in send_locked only for queues with an item size of 0.
BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* pxHigherPriorityTaskWoken) {
    return xQueueGenericSendFromISR(xQueue, nullptr, pxHigherPriorityTaskWoken, queueSEND_TO_BACK);
}

BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait) {
    CallLock lk;
    enter_kernel(lk);
    HostQueue* q = queue_of(xMutex);
    // Must come before receive_locked: the holder's own take left count at 0, so going on would
    // make the task wait for itself.
    if (q->holder && q->holder == current_task()) {
        q->recursion++;
        return pdPASS;
    }
    BaseType_t result = receive_locked(lk, q, nullptr, xTicksToWait, true);
    if (result == pdPASS)
        q->recursion = 1;
    return result;
}

BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex) {
    CallLock lk;
    enter_kernel(lk);
    HostQueue* q = queue_of(xMutex);
    // Tested before the depth is lowered, so a call by a task that is not the holder changes
    // nothing.
    if (!q->holder || q->holder != current_task())
        return pdFAIL;
    // Only the outermost give frees the mutex. After two takes the depth goes 2, 1, 0, and the
    // send happens at 0. There is room by then, as count is 0.
    if (--q->recursion == 0)
        send_locked(lk, q, nullptr, 0, queueSEND_TO_BACK);
    return pdPASS;
}

TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore) {
    Lock lk(g_mx);
    HostQueue* q = queue_of(xSemaphore);
    // Null covers a queue that is no mutex, a free mutex and one whose holder was deleted.
    if (!is_mutex(q) || !q->holder)
        return nullptr;
    return reinterpret_cast<TaskHandle_t>(q->holder->handle);
}

TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore) {
    return xQueueGetMutexHolder(xSemaphore);
}

} // extern "C"
