/*
 * Brings the runtime up in two steps, ruvo_init and then ruvo_run, both of which insist that the
 * scheduler has not started yet.
 */
#include "ruvo.h"

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "record.h"
#include "thread.h"
#include "thread_i.h"

#include <FreeRTOS.h>
#include <task.h>

void ruvo_init(void) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);

    ruvo_thread_init();
    ruvo_log_init();
    ruvo_record_init();
}

void ruvo_run(void) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);

    vTaskStartScheduler();
}

void ruvo_background(void) {
    ruvo_thread_scrub();
    // Reached only if the scrub returns, so this function never does.
    ruvo_crash_fatal();
}
