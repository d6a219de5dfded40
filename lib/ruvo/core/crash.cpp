#include "crash.h"

#include "log.h"
#include "memmgr.h"
#include "thread.h"

#include <FreeRTOS.h>
#include <freertos_host_exit.h>
#include <task.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Hardware-layer hooks the report uses when the board provides them. */
extern "C" {
const char* ruvo_hal_interrupt_get_name(uint8_t exception) __attribute__((weak));
/* Host: exception number of the interrupt being handled (the chip reads IPSR). */
uint8_t ruvo_hal_interrupt_get_current_exception(void) __attribute__((weak));
void ruvo_hal_debug_enable(void) __attribute__((weak));
}

bool ruvo_log_host_has_handlers(void);

RuvoCrashState ruvo_crash_state;

namespace {

/* Set by the host's start or a test, read by whichever thread crashes: atomic accesses. */
RuvoCrashHostHalt crash_halt = RuvoCrashHostHaltExit;
void (*crash_report_done_hook)(void) = nullptr;

const char* crash_message_text(const char* message) {
    switch ((uintptr_t)message) {
    case RUVO_CRASH_CODE_FATAL:
        return "Fatal Error";
    case RUVO_CRASH_CODE_ASSERT:
        return "ruvo_assert failed";
    case RUVO_CRASH_CODE_CHECK:
        return "ruvo_check failed";
    default:
        return message;
    }
}

/* Host: with no log output attached yet the report would be lost, so it goes to stderr. */
bool crash_to_stderr = false;

void crash_puts(const char* text) {
    if (crash_to_stderr) {
        ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
        (void)ignored;
    } else {
        ruvo_log_puts(text);
    }
}

void crash_putu32(uint32_t value) {
    char digits[11];
    size_t position = sizeof(digits) - 1;
    digits[position] = 0;
    do {
        digits[--position] = (char)('0' + value % 10U);
        value /= 10U;
    } while (value);
    crash_puts(digits + position);
}

void crash_puthex(uintptr_t value) {
    char digits[2 * sizeof(uintptr_t) + 1];
    size_t position = sizeof(digits) - 1;
    digits[position] = 0;
    do {
        digits[--position] = "0123456789abcdef"[value & 0xFU];
        value >>= 4U;
    } while (value);
    crash_puts(digits + position);
}

/* Before the scheduler starts the first created task counts as current. */
const char* crash_task_name() {
    if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) {
        TaskStatus_t tasks[16];
        const UBaseType_t count = uxTaskGetSystemState(tasks, 16, nullptr);
        const TaskStatus_t* first = nullptr;
        for (UBaseType_t i = 0; i < count; i++) {
            if (!first || tasks[i].xTaskNumber < first->xTaskNumber)
                first = &tasks[i];
        }
        return first ? first->pcTaskName : nullptr;
    }
    return pcTaskGetName(xTaskGetCurrentTaskHandle());
}

} // namespace

extern "C" __attribute__((weak)) void ruvo_crash_handler(void) {
    crash_puts("No additional crash handler defined.\r\n");
}

void ruvo_crash_host_set_halt(RuvoCrashHostHalt halt) {
    __atomic_store_n(&crash_halt, halt, __ATOMIC_RELAXED);
}

void ruvo_crash_host_set_report_done_hook(void (*hook)(void)) {
    __atomic_store_n(&crash_report_done_hook, hook, __ATOMIC_RELEASE);
}

void __ruvo_crash_implementation(const char* message) {
    /* Taken in one step: of two threads crashing at once only one reports. */
    static bool crashing = false;
    if (__atomic_exchange_n(&crashing, true, __ATOMIC_ACQ_REL)) {
        /* A crash inside the report: nothing more can be told. */
        if (__atomic_load_n(&crash_halt, __ATOMIC_RELAXED) == RuvoCrashHostHaltWait) {
            for (;;)
                pause();
        }
        _exit(RUVO_CRASH_EXIT_STATUS);
    }
    portDISABLE_INTERRUPTS();
    ruvo_crash_state.message = message;
    memset(ruvo_crash_state.registers, 0, sizeof(ruvo_crash_state.registers));
    ruvo_crash_state.registers[12] = (uintptr_t)__builtin_return_address(0);

    crash_to_stderr = !ruvo_log_host_has_handlers();
    const char* text = crash_message_text(message);
    const bool in_isr = xPortIsInsideInterrupt();

    crash_puts("\r\n\033[0;31m[CRASH]");
    if (in_isr) {
        const uint8_t exception = ruvo_hal_interrupt_get_current_exception
                                      ? ruvo_hal_interrupt_get_current_exception()
                                      : 0;
        const char* name =
            ruvo_hal_interrupt_get_name ? ruvo_hal_interrupt_get_name(exception) : nullptr;
        crash_puts("[ISR ");
        if (name) {
            crash_puts(name);
        } else {
            crash_putu32(exception);
        }
        crash_puts("] ");
    } else {
        const char* name = crash_task_name();
        crash_puts("[");
        crash_puts(name ? name : "main");
        crash_puts("] ");
    }

    crash_puts(text ? text : "");

    for (uint32_t i = 0; i < 12; i++) {
        crash_puts("\r\n\tr");
        crash_putu32(i);
        crash_puts(" : ");
        crash_puthex(ruvo_crash_state.registers[i]);
    }
    crash_puts("\r\n\tlr : ");
    crash_puthex(ruvo_crash_state.registers[12]);

    if (!in_isr) {
        crash_puts("\r\n\tstack watermark: ");
        crash_putu32(ruvo_thread_get_stack_space(ruvo_thread_get_current_id()));
    }

    crash_puts("\r\n\t     heap total: ");
    crash_putu32((uint32_t)memmgr_get_total_heap());
    crash_puts("\r\n\t      heap free: ");
    crash_putu32((uint32_t)memmgr_get_free_heap());
    crash_puts("\r\n\t heap watermark: ");
    crash_putu32((uint32_t)memmgr_get_minimum_free_heap());
    crash_puts("\r\n\n");

    ruvo_crash_handler();

    crash_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    crash_puts("\033[0m\r\n");

    if (ruvo_hal_debug_enable)
        ruvo_hal_debug_enable();

    if (void (*hook)(void) = __atomic_load_n(&crash_report_done_hook, __ATOMIC_ACQUIRE))
        hook();

    if (__atomic_load_n(&crash_halt, __ATOMIC_RELAXED) == RuvoCrashHostHaltWait) {
        for (;;)
            pause();
    }
    /* _exit runs no exit handlers: the threads of ended tasks are joined here. Those still on
     * their way out may wait for the kernel this thread holds, so the wait is short. */
    host_kernel_exit(RUVO_CRASH_EXIT_STATUS, 100);
}

extern "C" void vAssertCalled(const char* file, int line) {
    /* The report keeps a pointer to its message: a fixed buffer, filled without the printf
     * engine (the assertion may come from inside it). */
    static char message[128];
    static const char prefix[] = "FreeRTOS Assert at ";
    size_t at = 0;
    for (const char* p = prefix; *p && at < sizeof(message) - 1; p++)
        message[at++] = *p;
    const char* name = file ? file : "?";
    for (const char* p = name; *p; p++) {
        if (*p == '/')
            name = p + 1;
    }
    for (const char* p = name; *p && at < sizeof(message) - 12; p++)
        message[at++] = *p;
    message[at++] = ':';
    char digits[12];
    size_t n = 0;
    unsigned value = line > 0 ? (unsigned)line : 0u;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value && n < sizeof(digits));
    while (n > 0)
        message[at++] = digits[--n];
    message[at] = '\0';
    ruvo_crash(message);
}

extern "C" void __wrap_abort(void) {
    ruvo_crash("AbortHandler");
}
