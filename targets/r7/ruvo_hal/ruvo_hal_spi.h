#pragma once

/* SPI1: a bus with one mutex and device handles that apply their configuration and drive their
 * chip select while they hold it. Transfers are polled, transmit only. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex.h>
#include <stm32u5xx.h>

#include "ruvo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalSpiBusEventInit = 0,
    RuvoHalSpiBusEventDeinit = 1,
    RuvoHalSpiBusEventLock = 2,
    RuvoHalSpiBusEventUnlock = 3,
    RuvoHalSpiBusEventActivate = 4,
    RuvoHalSpiBusEventDeactivate = 5,
} RuvoHalSpiBusEvent;

typedef enum : uint8_t {
    RuvoHalSpiBusHandleEventInit = 0,
    RuvoHalSpiBusHandleEventDeinit = 1,
    RuvoHalSpiBusHandleEventActivate = 2,
    RuvoHalSpiBusHandleEventDeactivate = 3,
} RuvoHalSpiBusHandleEvent;

/* Register encodings of the chip. */
typedef struct {
    uint32_t mode;
    uint32_t transfer_dir;
    uint32_t data_width;
    uint32_t clk_polarity;
    uint32_t clk_phase;
    uint32_t nss_mode;
    uint32_t baud_prescaller;
    uint32_t bit_order;
    uint32_t crc_mode;
    uint32_t crc_poly;
} RuvoHalSpiBusCfg;

typedef struct RuvoHalSpiBus RuvoHalSpiBus;
typedef struct RuvoHalSpiBusHandle RuvoHalSpiBusHandle;

typedef void (*RuvoHalSpiBusEventCallback)(RuvoHalSpiBus* bus, RuvoHalSpiBusEvent event);
typedef void (*RuvoHalSpiBusHandleEventCallback
)(RuvoHalSpiBusHandle* handle, RuvoHalSpiBusHandleEvent event);

struct RuvoHalSpiBus {
    SPI_TypeDef* spi;
    RuvoHalSpiBusEventCallback callback;
    RuvoHalSpiBusHandle* current_handle;
};

struct RuvoHalSpiBusHandle {
    RuvoHalSpiBus* bus;
    RuvoHalSpiBusHandleEventCallback callback;
    const GpioPin* miso;
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

extern RuvoHalSpiBus ruvo_hal_spi_bus_1;
extern RuvoMutex* ruvo_hal_spi_bus_1_mutex;
extern RuvoHalSpiBusHandle ruvo_hal_spi_bus_handle_back_display;
extern const RuvoHalSpiBusCfg ruvo_hal_spi_preset_back_display;

/* SPI1 bus Init, then the back-display handle's Init. */
void ruvo_hal_spi_config_init_early(void);
/* Logs "Init OK". */
void ruvo_hal_spi_config_init(void);

void ruvo_hal_spi_bus_init(RuvoHalSpiBus* bus);
void ruvo_hal_spi_bus_handle_init(RuvoHalSpiBusHandle* handle);

void ruvo_hal_spi_acquire(RuvoHalSpiBusHandle* handle);
void ruvo_hal_spi_release(RuvoHalSpiBusHandle* handle);

/* Sends `size` bytes; SPI transfers cannot fail, so the answer is always true and `timeout`
 * is not used. */
bool ruvo_hal_spi_bus_tx(
    RuvoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout
);

/* Does nothing while the peripheral is enabled. */
void ruvo_hal_spi_bus_set_config(SPI_TypeDef* spi, const RuvoHalSpiBusCfg* cfg);

#ifdef __cplusplus
}
#endif
