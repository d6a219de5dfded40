#include "ruvo_hal_os.h"

#include "ruvo_hal_power.h"

#include <log.h>

#include <FreeRTOS.h>
#include <task.h>

#include <stm32u5xx.h>

#define TAG "RuvoHalOs"

extern "C" void xPortSysTickHandler(void);

void ruvo_hal_os_init(void) {
    RUVO_LOG_I(TAG, "Init OK");
}

void ruvo_hal_os_tick(void) {
    /* The 1 kHz interrupt runs from the first stage on; the kernel wants it only once started. */
    if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED)
        xPortSysTickHandler();
}

extern "C" void RuvoSysTick_Handler(void) {
    ruvo_hal_os_tick();
}

void vPortSuppressTicksAndSleep(uint32_t expected_idle_ticks) {
    (void)expected_idle_ticks;
    /* The tick never stops. With an insomnia holder the core only waits for the next interrupt;
     * without one the idle task simply loops (a stop-mode idle is not used on this board). */
    if (!ruvo_hal_power_sleep_available())
        __WFI();
}
