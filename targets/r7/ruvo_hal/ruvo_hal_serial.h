#pragma once

/* The serial ports: blocking and DMA transmit, interrupt and DMA receive, baud rates, framing,
 * flow control and automatic baud detection. A port belongs to whoever acquired its handle from
 * the serial control thread; only that thread calls these functions for it. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalSerialIdUsart1 = 0,
    RuvoHalSerialIdUsart2 = 1,
    RuvoHalSerialIdUsart3 = 2,
    RuvoHalSerialIdUart4 = 3,
    RuvoHalSerialIdUart5 = 4,
    RuvoHalSerialIdUsart6 = 5,
    RuvoHalSerialIdMax = 6, /* no port */
} RuvoHalSerialId;

typedef struct {
    RuvoHalSerialId id;
    bool in_use;
} RuvoHalSerialHandle;

typedef enum : uint8_t {
    RuvoHalSerialDirectionNone = 0,
    RuvoHalSerialDirectionTx = 1,
    RuvoHalSerialDirectionRx = 2,
    RuvoHalSerialDirectionTxRx = 3,
} RuvoHalSerialDirection;

typedef enum : uint8_t {
    RuvoHalSerialConfigDataBits7 = 0,
    RuvoHalSerialConfigDataBits8 = 1,
    RuvoHalSerialConfigDataBits9 = 2,
} RuvoHalSerialConfigDataBits;

typedef enum : uint8_t {
    RuvoHalSerialConfigParityNone = 0,
    RuvoHalSerialConfigParityEven = 1,
    RuvoHalSerialConfigParityOdd = 2,
} RuvoHalSerialConfigParity;

typedef enum : uint8_t {
    RuvoHalSerialConfigStopBits_0_5 = 0,
    RuvoHalSerialConfigStopBits_1 = 1,
    RuvoHalSerialConfigStopBits_1_5 = 2,
    RuvoHalSerialConfigStopBits_2 = 3,
} RuvoHalSerialConfigStopBits;

typedef enum : uint8_t {
    RuvoHalSerialHwFlowControlNone = 0,
    RuvoHalSerialHwFlowControlRts = 1,
    RuvoHalSerialHwFlowControlCts = 2,
    RuvoHalSerialHwFlowControlRtsCts = 3,
} RuvoHalSerialHwFlowControl;

typedef enum : uint8_t {
    RuvoHalSerialAutoBaudRateModeStartBit = 0,
    RuvoHalSerialAutoBaudRateModeFallingEdge = 1,
    RuvoHalSerialAutoBaudRateMode0x7FFrame = 2,
    RuvoHalSerialAutoBaudRateMode0x55Frame = 3,
} RuvoHalSerialAutoBaudRateMode;

/* Bits of the receive event word. */
typedef enum : uint32_t {
    RuvoHalSerialRxEventData = 1,
    RuvoHalSerialRxEventIdle = 2,
    RuvoHalSerialRxEventFrameError = 4,
    RuvoHalSerialRxEventNoiseError = 8,
    RuvoHalSerialRxEventParityError = 16,
    RuvoHalSerialRxEventOverrunError = 32,
} RuvoHalSerialRxEvent;

typedef enum : uint32_t {
    RuvoHalSerialTxEventComplete = 1,
} RuvoHalSerialTxEvent;

/* Both run in interrupt context. */
typedef void (*RuvoHalSerialRxCallback
)(RuvoHalSerialHandle* handle, RuvoHalSerialRxEvent event, void* context);
typedef void (*RuvoHalSerialTxCallback
)(RuvoHalSerialHandle* handle, RuvoHalSerialTxEvent event, void* context);

/* Enabled, both directions, 8N1, no flow control, FIFOs on and empty. */
void ruvo_hal_serial_init(RuvoHalSerialHandle* handle, uint32_t baud_rate);
void ruvo_hal_serial_deinit(RuvoHalSerialHandle* handle);
void ruvo_hal_serial_suspend(RuvoHalSerialHandle* handle);
void ruvo_hal_serial_resume(RuvoHalSerialHandle* handle);
void ruvo_hal_serial_set_config(
    RuvoHalSerialHandle* handle,
    RuvoHalSerialConfigDataBits data_bits,
    RuvoHalSerialConfigParity parity,
    RuvoHalSerialConfigStopBits stop_bits
);
/* 10 to 20,000,000 baud. */
bool ruvo_hal_serial_is_baud_rate_supported(RuvoHalSerialHandle* handle, uint32_t baud_rate);
void ruvo_hal_serial_set_baud_rate(RuvoHalSerialHandle* handle, uint32_t baud_rate);
/* The rate the registers give now. */
uint32_t ruvo_hal_serial_get_baud_rate(RuvoHalSerialHandle* handle);
/* Measures the rate on the next character; false on a detection error or timeout. */
bool ruvo_hal_serial_set_auto_baud_rate(
    RuvoHalSerialHandle* handle, RuvoHalSerialAutoBaudRateMode mode, uint32_t timeout_ms
);
void ruvo_hal_serial_set_hw_flow_control(
    RuvoHalSerialHandle* handle, RuvoHalSerialHwFlowControl mode
);
void ruvo_hal_serial_set_transfer_direction(
    RuvoHalSerialHandle* handle, RuvoHalSerialDirection direction
);
void ruvo_hal_serial_set_callback(
    RuvoHalSerialHandle* handle,
    RuvoHalSerialTxCallback tx_callback,
    RuvoHalSerialRxCallback rx_callback,
    void* context
);

#define RUVO_HAL_SERIAL_TIMEOUT_FOREVER 0xFFFFFFFFU

/* Byte by byte on the FIFO; one timeout in ms covers the call. Answers the bytes written. */
size_t ruvo_hal_serial_tx(
    RuvoHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms
);
/* Waits until the transmit FIFO is empty; false on timeout. */
bool ruvo_hal_serial_tx_wait_complete(RuvoHalSerialHandle* handle, uint32_t timeout_ms);
bool ruvo_hal_serial_rx_available(RuvoHalSerialHandle* handle);
uint8_t ruvo_hal_serial_rx(RuvoHalSerialHandle* handle);

/* Receive interrupt (and, when asked, the error interrupt) to the RX callback. */
void ruvo_hal_serial_async_rx_start(RuvoHalSerialHandle* handle, bool report_errors);
void ruvo_hal_serial_async_rx_stop(RuvoHalSerialHandle* handle);

/* One block each, at most 65,535 bytes; completion goes to the callbacks. */
void ruvo_hal_serial_dma_tx(RuvoHalSerialHandle* handle, const uint8_t* buffer, size_t size);
void ruvo_hal_serial_dma_rx_start(RuvoHalSerialHandle* handle, uint8_t* buffer, size_t size);
void ruvo_hal_serial_dma_rx_stop(RuvoHalSerialHandle* handle);

/* Empties the FIFOs of the given directions. */
void ruvo_hal_serial_clear(RuvoHalSerialHandle* handle, RuvoHalSerialDirection direction);

#ifdef __cplusplus
}
#endif
