#include "ruvo_hal_serial_control.h"

#include <check.h>
#include <log.h>

#include <unistd.h>

/* Until the serial ports exist the log goes straight to the terminal. */
static void serial_control_log_to_terminal(const uint8_t* data, size_t size, void* context) {
    (void)context;
    while (size > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, size);
        if (written <= 0) {
            return;
        }
        data += written;
        size -= (size_t)written;
    }
}

void ruvo_hal_serial_control_set_logging_config(RuvoHalSerialId serial_id, uint32_t baud_rate) {
    (void)baud_rate;
    ruvo_check(serial_id < RuvoHalSerialIdMax);
    static bool attached = false;
    if (!attached) {
        RuvoLogHandler handler = {.callback = serial_control_log_to_terminal, .context = NULL};
        ruvo_log_add_handler(handler);
        attached = true;
    }
}
