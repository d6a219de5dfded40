#pragma once

/* A USB-PD sink for the power service's tests: it records what the service asks of it and
 * reports supplies to the service from the service's own thread, as the real sink does. Linked
 * as objects, it takes the sink's place in the test binary. */

#include <power.h>
#include <usb_pd.h>

#include <stdint.h>

#include <utility>
#include <vector>

void fake_usb_pd_reset(Power* power);
void fake_usb_pd_set_caps(const PowerUsbPdCapability& caps);
int fake_usb_pd_starts();
/* Requests as (voltage, current). */
std::vector<std::pair<uint32_t, uint32_t>> fake_usb_pd_requests();
/* Queues a report; the service's loop delivers it on its thread. */
void fake_usb_pd_report(uint32_t voltage_mv, uint32_t current_ma);
