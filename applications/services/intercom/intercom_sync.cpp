/*
 * Brings both ends of the link into step. A short low pulse is the request; the exchange then runs
 * two steps, each sending its byte until the same byte is read back or a second has passed.
 */
#include "intercom_sync.h"

#include <kernel.h>

#define INTERCOM_SYNC_STEP_MS    1000U
#define INTERCOM_SYNC_IO_TIMEOUT 1000U
#define INTERCOM_SYNC_PULSE_US   10U

// 0x55 is repeated before each poll, 5 ms apart; 0xAA goes out once and is then polled for every 1
// ms.
const IntercomSyncSequence intercom_sync_sequences[INTERCOM_SYNC_SEQUENCE_COUNT] = {
    {0x55, 5, true},
    {0xAA, 1, false},
};

void intercom_sync_request(const GpioPin* gpio) {
    ruvo_hal_gpio_init_simple(gpio, GpioModeOutputOpenDrain);
    ruvo_hal_gpio_write(gpio, false);
    ruvo_delay_us(INTERCOM_SYNC_PULSE_US);
    ruvo_hal_gpio_write(gpio, true);
    ruvo_hal_gpio_init(gpio, GpioModeInput, GpioPullNo, GpioSpeedLow);
}

bool intercom_sync_sequence(RuvoHalSerialHandle* serial, const IntercomSyncSequence* sequence) {
    const uint32_t start = ruvo_get_tick();
    bool send_leader = true;
    // The unsigned difference stays right when the tick counter wraps.
    while (ruvo_get_tick() - start < ruvo_ms_to_ticks(INTERCOM_SYNC_STEP_MS)) {
        if (send_leader) {
            if (ruvo_hal_serial_tx(serial, &sequence->leader, 1, INTERCOM_SYNC_IO_TIMEOUT) != 1)
                return false;
            if (!ruvo_hal_serial_tx_wait_complete(serial, INTERCOM_SYNC_IO_TIMEOUT))
                return false;
            send_leader = sequence->repeat_leader;
        }
        if (ruvo_hal_serial_rx_available(serial)) {
            // Any other byte is consumed and dropped, one per poll.
            if (ruvo_hal_serial_rx(serial) == sequence->leader)
                return true;
        }
        ruvo_delay_tick(ruvo_ms_to_ticks(sequence->interval));
    }
    return false;
}

bool intercom_sync_serial(RuvoHalSerialHandle* serial) {
    // 0xAA is sent only after 0x55 has come back.
    for (size_t i = 0; i < INTERCOM_SYNC_SEQUENCE_COUNT; i++) {
        if (!intercom_sync_sequence(serial, &intercom_sync_sequences[i]))
            return false;
    }
    return true;
}
