/*
 * Brings up the USB device stack and then serves its events for ever on the calling thread. The
 * network object and the interrupt handler are in place before the stack is initialised, since its
 * callbacks and interrupts rely on them.
 */
#include "usb_srv.h"

#include <cstdarg>

#include <tusb.h>

#include <log.h>
#include <string.h>
#include <thread.h>

#include <ruvo_hal_device_info.h>

#include "usb_network.h"

extern "C" {

int usb_srv_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    RuvoString* text = ruvo_string_alloc_vprintf(format, args);
    va_end(args);
    // The log adds its own record framing, so a print holding line ends alone leaves nothing to
    // write.
    ruvo_string_trim(text, "\r\n");
    if (!ruvo_string_empty(text))
        ruvo_log_print_format(RuvoLogLevelDebug, "tUSB", "%s", ruvo_string_get_cstr(text));
    ruvo_string_free(text);
    return 0;
}

void usb_core_irq(void*) {
    tud_int_handler(0);
}

int32_t usb_srv(void*) {
    usb_network_init();
    ruvo_hal_usb_set_irq(usb_core_irq, nullptr);
    const tusb_rhport_init_t dev_init = {
        .role = TUSB_ROLE_DEVICE,
        .speed = TUSB_SPEED_AUTO,
    };
    tusb_rhport_init(0, &dev_init);
    ruvo_thread_set_current_priority(RuvoThreadPriorityHigh);
    for (;;)
        tud_task_ext(UINT32_MAX, false);
}

} // extern "C"
