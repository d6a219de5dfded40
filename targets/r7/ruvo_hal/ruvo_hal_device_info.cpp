/*
 * Reports the device's identity and brings up the USB PHY. The MAC address combines a fixed prefix
 * with bytes of the chip's unique ID, and the info dump sends it, the firmware's version record
 * and the full ID through a caller's callback. The USB part sets clocks, pins, power and the VBUS
 * override, and leaves the interrupt handler to a separate call.
 */
#include "ruvo_hal_device_info.h"

#include "ruvo_hal_bus.h"
#include "ruvo_hal_gpio.h"
#include "ruvo_hal_resources.h"
#include "ruvo_hal_version.h"

#include <core/string.h>

#include <stm32u5xx.h>

/* A locally administered prefix of our own; the build may set another. */
#ifndef RUVO_HAL_BLE_MAC_PREFIX
#define RUVO_HAL_BLE_MAC_PREFIX 0x02, 0x5A, 0x4F
#endif

/* The PHY's reference: 16 MHz. */
#define OTGHSPHY_CLKSEL_16MHZ 3UL

// The prefix must expand to exactly three bytes, because the derived bytes start at index 3.
static uint8_t ble_mac[6] = {RUVO_HAL_BLE_MAC_PREFIX, 0, 0, 0};

// The target comes from the firmware's version record, not from the chip.
uint8_t ruvo_hal_version_get_hw_target(void) {
    return version_get_target(ruvo_hal_version_get_firmware_version());
}

// Rewrites and returns one static buffer, so callers share it and must not free it. With word0 =
// 0x00120034 and word1 = 0x00560000 the last three bytes are 12, 34 and 56.
const uint8_t* ruvo_hal_version_get_ble_mac(void) {
    const uint32_t word0 = LL_GetUID_Word0();
    const uint32_t word1 = LL_GetUID_Word1();
    ble_mac[3] = (uint8_t)(word0 >> 16);
    ble_mac[4] = (uint8_t)word0;
    ble_mac[5] = (uint8_t)(word1 >> 16);
    return ble_mac;
}

// Both pointers are written unconditionally and must be valid.
void ruvo_hal_info_get_api_version(uint16_t* major, uint16_t* minor) {
    *major = RUVO_HAL_INFO_API_MAJOR;
    *minor = RUVO_HAL_INFO_API_MINOR;
}

void ruvo_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    const Version* version = ruvo_hal_version_get_firmware_version();
    // Leaves before anything is allocated, so without a version record the callback gets no
    // properties.
    if (!version)
        return;
    const bool dot = sep == '.';
    PropertyValueContext ctx = {
        .key = ruvo_string_alloc(),
        .value = ruvo_string_alloc(),
        .out = out,
        .sep = sep,
        .last = false,
        .context = context,
    };
    RuvoString* text = ruvo_string_alloc();

    // With '.' as separator the hash gets its own key part, so it sits beside "dirty" under
    // "commit" and "commit" is not both a value and a parent. Other separators keep the shorter
    // key.
    if (dot)
        property_value_out(
            &ctx, NULL, 4, "u5", "firmware", "commit", "hash", version_get_githash(version)
        );
    else
        property_value_out(&ctx, NULL, 3, "u5", "firmware", "commit", version_get_githash(version));
    property_value_out(
        &ctx,
        NULL,
        4,
        "u5",
        "firmware",
        "commit",
        "dirty",
        version_get_dirty_flag(version) ? "true" : "false"
    );
    if (dot)
        property_value_out(
            &ctx, NULL, 4, "u5", "firmware", "branch", "name", version_get_gitbranch(version)
        );
    else
        property_value_out(
            &ctx, NULL, 3, "u5", "firmware", "branch", version_get_gitbranch(version)
        );
    property_value_out(&ctx, NULL, 3, "u5", "firmware", "version", version_get_version(version));
    property_value_out(
        &ctx, NULL, 3, "u5", "firmware", "builddate", version_get_builddate(version)
    );
    // The number after the format counts the key parts that follow, and the value comes after
    // them; the arguments are variadic, so a wrong count misreads them.
    property_value_out(&ctx, "%d", 3, "u5", "firmware", "target", (int)version_get_target(version));
    property_value_out(&ctx, "%d", 4, "u5", "firmware", "api", "major", RUVO_HAL_INFO_API_MAJOR);
    property_value_out(&ctx, "%d", 4, "u5", "firmware", "api", "minor", RUVO_HAL_INFO_API_MINOR);
    property_value_out(
        &ctx, NULL, 4, "u5", "firmware", "origin", "fork", version_get_firmware_origin(version)
    );
    property_value_out(
        &ctx, NULL, 4, "u5", "firmware", "origin", "git", version_get_git_origin(version)
    );
    const uint8_t* mac = ruvo_hal_version_get_ble_mac();
    ruvo_string_printf(
        text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]
    );
    property_value_out(&ctx, NULL, 3, "u5", "usb", "mac", ruvo_string_get_cstr(text));
    // Marks the next property as the final one, so a new property must be added above this line.
    ctx.last = true;
    property_value_out(
        &ctx,
        "%08lx%08lx%08lx",
        3,
        "u5",
        "hardware",
        "uid",
        (unsigned long)LL_GetUID_Word2(),
        (unsigned long)LL_GetUID_Word1(),
        (unsigned long)LL_GetUID_Word0()
    );

    ruvo_string_free(text);
    ruvo_string_free(ctx.key);
    ruvo_string_free(ctx.value);
}

// Needs ruvo_hal_clock_init first, which starts HSE and clocks SYSCFG.
void ruvo_hal_usb_init(void) {
    /* HSE as the PHY's kernel clock, and the PHY told so. */
    MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_OTGHSSEL, 0);
    // The reference is chosen before the PHY is enabled further down.
    MODIFY_REG(
        SYSCFG->OTGHSPHYCR,
        SYSCFG_OTGHSPHYCR_CLKSEL,
        OTGHSPHY_CLKSEL_16MHZ << SYSCFG_OTGHSPHYCR_CLKSEL_Pos
    );
    ruvo_hal_gpio_init_ex(
        &gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10USB
    );
    ruvo_hal_gpio_init_ex(
        &gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10USB
    );
    // The core's clock must run before the GCCFG accesses at the end.
    ruvo_hal_bus_enable(RuvoHalBusOTG_HS);
    ruvo_hal_bus_enable(RuvoHalBusUSBPHY);
    // Declares the USB supply valid, which lifts the isolation of the USB block.
    SET_BIT(PWR->SVMCR, PWR_SVMCR_USV);
    SET_BIT(PWR->VOSR, PWR_VOSR_USBPWREN | PWR_VOSR_USBBOOSTEN);
    SET_BIT(SYSCFG->OTGHSPHYCR, SYSCFG_OTGHSPHYCR_EN);
    /* Attach without sensing VBUS: VBUS-valid overridden to valid. */
    CLEAR_BIT(USB_OTG_HS->GCCFG, USB_OTG_GCCFG_VBDEN);
    SET_BIT(USB_OTG_HS->GCCFG, USB_OTG_GCCFG_VBVALEXTOEN | USB_OTG_GCCFG_VBVALOVAL);
}

// ruvo_hal_usb_init installs no handler, so the USB driver must call this itself; context is
// handed on with isr.
void ruvo_hal_usb_set_irq(RuvoHalInterruptISR isr, void* context) {
    ruvo_hal_interrupt_set_isr_ex(
        RuvoHalInterruptIdUSBHS, RuvoHalInterruptPriorityNormal, isr, context
    );
}
