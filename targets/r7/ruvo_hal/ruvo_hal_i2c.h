#pragma once

/* I2C1: a bus with one mutex, device handles that configure it on acquire, and polled
 * transfers in chunks of at most 255 bytes. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex.h>
#include <stm32u5xx.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalI2cBusEventInit = 0,
    RuvoHalI2cBusEventDeinit = 1,
    RuvoHalI2cBusEventLock = 2,
    RuvoHalI2cBusEventUnlock = 3,
    RuvoHalI2cBusEventActivate = 4,
    RuvoHalI2cBusEventDeactivate = 5,
} RuvoHalI2cBusEvent;

typedef enum : uint8_t {
    RuvoHalI2cBusHandleEventActivate = 0,
    RuvoHalI2cBusHandleEventDeactivate = 1,
} RuvoHalI2cBusHandleEvent;

typedef enum : uint8_t {
    RuvoHalI2cBeginStart = 0,   /* wait until the bus is free, START */
    RuvoHalI2cBeginRestart = 1, /* repeated START, no wait */
    RuvoHalI2cBeginResume = 2,  /* no START: more bytes of the same transfer */
} RuvoHalI2cBegin;

typedef enum : uint8_t {
    RuvoHalI2cEndStop = 0,         /* STOP after the last byte */
    RuvoHalI2cEndAwaitRestart = 1, /* keep the bus for a repeated START */
    RuvoHalI2cEndPause = 2,        /* keep the bus for more bytes */
} RuvoHalI2cEnd;

typedef struct RuvoHalI2cBus RuvoHalI2cBus;
typedef struct RuvoHalI2cBusHandle RuvoHalI2cBusHandle;

typedef void (*RuvoHalI2cBusEventCallback)(RuvoHalI2cBus* bus, RuvoHalI2cBusEvent event);
typedef void (*RuvoHalI2cBusHandleEventCallback
)(RuvoHalI2cBusHandle* handle, RuvoHalI2cBusHandleEvent event);

struct RuvoHalI2cBus {
    I2C_TypeDef* i2c;
    RuvoHalI2cBusHandle* current_handle;
    RuvoHalI2cBusEventCallback callback;
};

struct RuvoHalI2cBusHandle {
    RuvoHalI2cBus* bus;
    RuvoHalI2cBusHandleEventCallback callback;
};

extern RuvoHalI2cBus ruvo_hal_i2c_bus_1;
extern RuvoMutex* ruvo_hal_i2c_bus_1_mutex;
extern RuvoHalI2cBusHandle ruvo_hal_i2c_handle_1;

void ruvo_hal_i2c_init_early(void);
void ruvo_hal_i2c_deinit_early(void);
/* Logs "Init OK". */
void ruvo_hal_i2c_init(void);

/* Locks the bus and configures it for the handle. */
void ruvo_hal_i2c_acquire(RuvoHalI2cBusHandle* handle);
void ruvo_hal_i2c_release(RuvoHalI2cBusHandle* handle);

/* One transaction; `address` is the 7-bit address shifted left by one. `timeout` in ms covers
 * the whole call. */
bool ruvo_hal_i2c_tx_ext(
    RuvoHalI2cBusHandle* handle,
    uint16_t address,
    bool ten_bit,
    const uint8_t* data,
    size_t size,
    RuvoHalI2cBegin begin,
    RuvoHalI2cEnd end,
    uint32_t timeout
);
bool ruvo_hal_i2c_rx_ext(
    RuvoHalI2cBusHandle* handle,
    uint16_t address,
    bool ten_bit,
    uint8_t* data,
    size_t size,
    RuvoHalI2cBegin begin,
    RuvoHalI2cEnd end,
    uint32_t timeout
);

bool ruvo_hal_i2c_tx(
    RuvoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout
);
/* A complete write, then a complete read, each with its own timeout. */
bool ruvo_hal_i2c_trx(
    RuvoHalI2cBusHandle* handle,
    uint8_t address,
    const uint8_t* tx_data,
    size_t tx_size,
    uint8_t* rx_data,
    size_t rx_size,
    uint32_t timeout
);
bool ruvo_hal_i2c_read_reg_8(
    RuvoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data, uint32_t timeout
);
bool ruvo_hal_i2c_read_mem(
    RuvoHalI2cBusHandle* handle,
    uint8_t address,
    uint8_t start_reg,
    uint8_t* data,
    size_t length,
    uint32_t timeout
);
bool ruvo_hal_i2c_write_reg_8(
    RuvoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t data, uint32_t timeout
);
bool ruvo_hal_i2c_write_reg_16(
    RuvoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t data, uint32_t timeout
);

#ifdef __cplusplus
}
#endif
