/*
 * Covers the life of a task: creation, suspension, priority, delays and deletion, plus the
 * scheduler state and direct-to-task notifications. Critical-section macros lead to the port
 * layer, where one kernel lock excludes the other contexts. The notification macros reduce to a
 * few generic functions by filling in index 0, an action or a NULL for a result that is not
 * wanted. Tasks may block in delays and notify waits; interrupt handlers must use the FromISR
 * forms.
 */
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tskTaskControlBlock;
typedef struct tskTaskControlBlock* TaskHandle_t;

typedef enum {
    eRunning = 0,
    eReady,
    eBlocked,
    eSuspended,
    eDeleted,
    eInvalid,
} eTaskState;

/* How a notification changes the target's 32-bit value: with 5 stored and 2 sent, eSetBits gives
   7, eIncrement gives 6 and ignores the sent value, and eSetValueWithOverwrite gives 2.
   eSetValueWithoutOverwrite fails and keeps 5 if a notification is still pending. */
typedef enum {
    eNoAction = 0,
    eSetBits,
    eIncrement,
    eSetValueWithOverwrite,
    eSetValueWithoutOverwrite,
} eNotifyAction;

typedef struct xTASK_STATUS {
    TaskHandle_t xHandle;
    const char* pcTaskName;
    UBaseType_t xTaskNumber;
    eTaskState eCurrentState;
    UBaseType_t uxCurrentPriority;
    UBaseType_t uxBasePriority;
    configRUN_TIME_COUNTER_TYPE ulRunTimeCounter;
    StackType_t* pxStackBase;
    StackType_t* pxEndOfStack;
    /* Smallest amount of stack that was ever left free, in StackType_t units of 4 bytes; close to
       0 means near overflow. */
    configSTACK_DEPTH_TYPE usStackHighWaterMark;
} TaskStatus_t;

/* Suspended is 0, so compare the state with these names; a plain truth test would also pass before
   the scheduler has started. */
#define taskSCHEDULER_SUSPENDED   ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING     ((BaseType_t)2)

#define tskIDLE_PRIORITY ((UBaseType_t)0U)
#define tskDEFAULT_INDEX_TO_NOTIFY 0

#define taskYIELD()                      portYIELD()
#define taskENTER_CRITICAL()             portENTER_CRITICAL()
#define taskEXIT_CRITICAL()              portEXIT_CRITICAL()
/* Returns the previous mask, which must be handed to taskEXIT_CRITICAL_FROM_ISR so that nested
   sections restore the outer state. */
#define taskENTER_CRITICAL_FROM_ISR()    portSET_INTERRUPT_MASK_FROM_ISR()
#define taskEXIT_CRITICAL_FROM_ISR(x)    portCLEAR_INTERRUPT_MASK_FROM_ISR(x)
#define taskDISABLE_INTERRUPTS()         portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS()          portENABLE_INTERRUPTS()

/* The stack and control block stay the caller's and must live as long as the task. Depth counts
   StackType_t elements, not bytes: 256 means 1024 bytes. */
TaskHandle_t xTaskCreateStatic(
    TaskFunction_t pxTaskCode,
    const char* pcName,
    uint32_t ulStackDepth,
    void* pvParameters,
    UBaseType_t uxPriority,
    StackType_t* puxStackBuffer,
    StaticTask_t* pxTaskBuffer);
/* Depth has the type configSTACK_DEPTH_TYPE, 16 bits by default, while xTaskCreateStatic takes 32
   bits; a larger value would be cut down in the conversion. The result must be compared with
   pdPASS, since the allocation error is -1 and so also counts as true. */
BaseType_t xTaskCreate(
    TaskFunction_t pxTaskCode,
    const char* pcName,
    configSTACK_DEPTH_TYPE usStackDepth,
    void* pvParameters,
    UBaseType_t uxPriority,
    TaskHandle_t* pxCreatedTask);
void vTaskDelete(TaskHandle_t xTaskToDelete);
void vTaskSuspend(TaskHandle_t xTaskToSuspend);
void vTaskResume(TaskHandle_t xTaskToResume);
BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume);
UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask);
UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask);
void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority);
TaskHandle_t xTaskGetCurrentTaskHandle(void);
TaskHandle_t xTaskGetIdleTaskHandle(void);
char* pcTaskGetName(TaskHandle_t xTaskToQuery);
eTaskState eTaskGetState(TaskHandle_t xTask);
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask);
UBaseType_t uxTaskGetNumberOfTasks(void);
/* Size the array from uxTaskGetNumberOfTasks; if it is too small for the tasks present, nothing is
   filled in and 0 is returned. */
UBaseType_t uxTaskGetSystemState(
    TaskStatus_t* pxTaskStatusArray,
    UBaseType_t uxArraySize,
    configRUN_TIME_COUNTER_TYPE* pulTotalRunTime);

void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
BaseType_t xTaskGetSchedulerState(void);
/* Calls nest, so the scheduler runs again after as many xTaskResumeAll calls. Blocking calls are
   not allowed in between. */
void vTaskSuspendAll(void);
BaseType_t xTaskResumeAll(void);

/* The count wraps at 32 bits, so measure elapsed time by unsigned subtraction: from 0xFFFFFFFE to
   3 is 5 ticks. */
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
void vTaskDelay(TickType_t xTicksToDelay);
/* Wakes at fixed points instead of a delay from now, so the work time adds no drift. With 1000
   stored and an increment of 10 it wakes at 1010 and stores 1010 for the next round. Set the
   stored time from xTaskGetTickCount before the first call. */
BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, TickType_t xTimeIncrement);
#define vTaskDelayUntil(pxPreviousWakeTime, xTimeIncrement)                                        \
    ((void)xTaskDelayUntil((pxPreviousWakeTime), (xTimeIncrement)))

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex);
void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue);

BaseType_t xTaskGenericNotify(
    TaskHandle_t xTaskToNotify,
    UBaseType_t uxIndexToNotify,
    uint32_t ulValue,
    eNotifyAction eAction,
    uint32_t* pulPreviousNotificationValue);
BaseType_t xTaskGenericNotifyFromISR(
    TaskHandle_t xTaskToNotify,
    UBaseType_t uxIndexToNotify,
    uint32_t ulValue,
    eNotifyAction eAction,
    uint32_t* pulPreviousNotificationValue,
    BaseType_t* pxHigherPriorityTaskWoken);
/* The entry mask is cleared only if no notification is pending yet. The value is handed out before
   the exit mask is cleared, so the caller still sees those bits. */
BaseType_t xTaskGenericNotifyWait(
    UBaseType_t uxIndexToWaitOn,
    uint32_t ulBitsToClearOnEntry,
    uint32_t ulBitsToClearOnExit,
    uint32_t* pulNotificationValue,
    TickType_t xTicksToWait);
/* Uses the value as a light semaphore: with 3 stored it returns 3, then leaves 0 if
   xClearCountOnExit is true or 2 if false. A timeout returns 0. */
uint32_t ulTaskGenericNotifyTake(
    UBaseType_t uxIndexToWaitOn,
    BaseType_t xClearCountOnExit,
    TickType_t xTicksToWait);
void vTaskGenericNotifyGiveFromISR(
    TaskHandle_t xTaskToNotify,
    UBaseType_t uxIndexToNotify,
    BaseType_t* pxHigherPriorityTaskWoken);
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear);
uint32_t ulTaskGenericNotifyValueClear(
    TaskHandle_t xTask,
    UBaseType_t uxIndexToClear,
    uint32_t ulBitsToClear);

#define xTaskNotifyIndexed(t, i, v, a) xTaskGenericNotify((t), (i), (v), (a), NULL)
#define xTaskNotify(t, v, a)           xTaskGenericNotify((t), 0, (v), (a), NULL)
#define xTaskNotifyAndQueryIndexed(t, i, v, a, p) xTaskGenericNotify((t), (i), (v), (a), (p))
#define xTaskNotifyIndexedFromISR(t, i, v, a, w)                                                   \
    xTaskGenericNotifyFromISR((t), (i), (v), (a), NULL, (w))
#define xTaskNotifyFromISR(t, v, a, w) xTaskGenericNotifyFromISR((t), 0, (v), (a), NULL, (w))
#define xTaskNotifyGiveIndexed(t, i)   xTaskGenericNotify((t), (i), 0, eIncrement, NULL)
/* The zero value is unused because eIncrement adds one; pairs with ulTaskNotifyTake on index 0. */
#define xTaskNotifyGive(t)             xTaskGenericNotify((t), 0, 0, eIncrement, NULL)
#define vTaskNotifyGiveIndexedFromISR(t, i, w) vTaskGenericNotifyGiveFromISR((t), (i), (w))
#define vTaskNotifyGiveFromISR(t, w)   vTaskGenericNotifyGiveFromISR((t), 0, (w))
#define xTaskNotifyWaitIndexed(i, e, x, v, t) xTaskGenericNotifyWait((i), (e), (x), (v), (t))
#define xTaskNotifyWait(e, x, v, t)    xTaskGenericNotifyWait(0, (e), (x), (v), (t))
#define ulTaskNotifyTakeIndexed(i, c, t) ulTaskGenericNotifyTake((i), (c), (t))
#define ulTaskNotifyTake(c, t)         ulTaskGenericNotifyTake(0, (c), (t))
#define xTaskNotifyStateClearIndexed(t, i) xTaskGenericNotifyStateClear((t), (i))
#define ulTaskNotifyValueClearIndexed(t, i, b) ulTaskGenericNotifyValueClear((t), (i), (b))

/* Application hooks. The kernel has weak defaults; the firmware supplies its own. */
void vApplicationGetIdleTaskMemory(
    StaticTask_t** ppxIdleTaskTCBBuffer,
    StackType_t** ppxIdleTaskStackBuffer,
    uint32_t* pulIdleTaskStackSize);
void vApplicationGetTimerTaskMemory(
    StaticTask_t** ppxTimerTaskTCBBuffer,
    StackType_t** ppxTimerTaskStackBuffer,
    uint32_t* pulTimerTaskStackSize);
void vApplicationTickHook(void);
/* Runs in the idle task, so it must not block: some task has to stay ready to run. */
void vApplicationIdleHook(void);

#ifdef __cplusplus
}
#endif
