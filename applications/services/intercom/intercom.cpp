#include "intercom.h"

#include <check.h>

static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "frame layout");

int32_t intercom_srv(void*) {
    ruvo_crash_fatal();
}

size_t intercom_tx(Intercom* instance, uint8_t, const uint8_t* data, size_t data_size, uint32_t) {
    ruvo_check(instance && data && data_size);
    return 0;
}

void intercom_set_rx_callback(Intercom* instance, uint8_t channel, IntercomRxCallback, void*) {
    ruvo_check(instance && channel < IntercomChannelMax);
}

void intercom_error_handling_disable(Intercom* instance) {
    ruvo_check(instance);
}

void intercom_error_handling_enable(Intercom* instance) {
    ruvo_check(instance);
}

RuvoPubSub* intercom_get_pubsub(Intercom* instance) {
    ruvo_check(instance);
    return nullptr;
}
