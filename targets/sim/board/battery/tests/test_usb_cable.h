#pragma once

/* A USB-C cable for tests of the battery, charger and power modules: it stands in for the power
 * source's VBUS side, so a test plugs and pulls VBUS at will. Linked as objects, it takes the
 * place of the source model in the test binary. */

#include <stdint.h>

void test_usb_cable_plug(uint32_t vbus_mv, uint32_t limit_ma);
void test_usb_cable_pull();
