#pragma once

/* Host side of the serial ports (included by sim_chip.h): the far end of each port's wire. The far
 * end has line settings of its own; bytes cross the wire one frame time at a time on the fine
 * clock, and a far end at another rate or framing reads garbled bytes, as on a real wire.
 *
 * Flow control, as on the board: the port's RTS output says "I can take a byte" (asserted while
 * RTS is enabled and its receive FIFO has room); a far end with flow control starts a byte only
 * while it sees that, and asserts the port's CTS input while it has room itself. A far end without
 * flow control never holds the port's transmitter: what it cannot take is lost (and counted). */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SimUsart1 = 0, /* intercom to the co-processor */
    SimUsart2 = 1, /* co-processor bootloader console */
    SimUsart3 = 2,
    SimUart4 = 3,
    SimUart5 = 4,
    SimUsart6 = 5, /* log port */
    SimUsartCount = 6,
} SimUsartId;

typedef enum {
    SimUartParityNone = 0,
    SimUartParityEven = 1,
    SimUartParityOdd = 2,
} SimUartParity;

/* Line settings in the usual notation: 8N1 is {baud, 8, SimUartParityNone, 2}. */
typedef struct {
    uint32_t baud;
    uint8_t data_bits;   /* 7, 8 or 9, without the parity bit */
    uint8_t parity;      /* SimUartParity */
    uint8_t stop_halves; /* stop bits times two: 1 (0.5), 2 (1), 3 (1.5), 4 (2) */
} SimUartFormat;

/* Error marks of a received byte. */
#define SIM_UART_ERROR_PARITY 1U
#define SIM_UART_ERROR_FRAME  2U
#define SIM_UART_ERROR_NOISE  4U

/* Far-end settings. Defaults: USART1 11,250,000 8N1 with flow control, USART2 115,200 8N1,
 * USART6 230,400 8N1 shown on the terminal (standard error), the others 115,200 8N1. */
void sim_usart_peer_set_format(SimUsartId id, const SimUartFormat* format);
SimUartFormat sim_usart_peer_format(SimUsartId id);
void sim_usart_peer_set_flow_control(SimUsartId id, bool enabled);
/* Bytes the far end holds for its reader before it deasserts the port's CTS (flow control) or
 * loses what comes next (no flow control). Default 4096; 0 keeps nothing. */
void sim_usart_peer_set_rx_capacity(SimUsartId id, size_t bytes);

/* Far end to port: queues bytes to send at the far end's rate; waits (bounded, real time) while
 * the send queue (64 KiB) is full. Answers the count queued. */
size_t sim_usart_peer_write(SimUsartId id, const uint8_t* data, size_t size, uint32_t max_real_ms);
/* Bytes queued but not yet on the wire, plus the one being sent. */
size_t sim_usart_peer_tx_pending(SimUsartId id);
/* Waits (bounded, real time) until everything queued has crossed the wire. */
bool sim_usart_peer_wait_sent(SimUsartId id, uint32_t max_real_ms);
/* The next byte the far end sends carries these error marks (the port's flags follow). */
void sim_usart_peer_inject_error(SimUsartId id, uint32_t errors);

/* Port to far end: takes up to `size` received bytes, waiting (bounded, real time) for the first.
 * `errors`, when not null, gets the error marks of the bytes taken (OR of all). */
size_t sim_usart_peer_read(
    SimUsartId id, uint8_t* data, size_t size, uint32_t max_real_ms, uint32_t* errors
);
size_t sim_usart_peer_rx_available(SimUsartId id);
/* Called on the wire's thread for every byte that reaches the far end, in place of the read
 * buffer (null: back to the buffer). The callback must not wait. */
typedef void (*SimUsartPeerRxCallback)(uint8_t byte, uint32_t errors, void* context);
void sim_usart_peer_set_rx_callback(SimUsartId id, SimUsartPeerRxCallback callback, void* context);
/* The far end deasserts the port's CTS regardless of its room (flow control only). */
void sim_usart_peer_hold(SimUsartId id, bool hold);
/* Bytes that reached the far end with no room to keep them. */
uint64_t sim_usart_peer_lost(SimUsartId id);

/* Lines: the port's RTS output (true: asserted, the port takes bytes) and its CTS input as the far
 * end drives it. */
bool sim_usart_rts_asserted(SimUsartId id);
bool sim_usart_cts_asserted(SimUsartId id);
/* The port's own line settings as its registers give them (baud 0 while the divider is 0). */
SimUartFormat sim_usart_port_format(SimUsartId id);
/* Bytes waiting in the port's receive FIFO (a far end that must not overrun it paces by it). */
size_t sim_usart_rx_fifo_level(SimUsartId id);
/* Bytes lost to overrun in the port's receive FIFO. */
uint64_t sim_usart_overruns(SimUsartId id);
/* Waits (bounded, real time) until the port's transmit FIFO and shifter are empty and what it sent
 * has reached its taps and callbacks. */
bool sim_usart_wait_tx_idle(SimUsartId id, uint32_t max_real_ms);

/* Taps on what reaches the far end (they never hold the line): the terminal (standard error),
 * a file, and a pseudo-terminal whose path is answered (empty on failure). */
void sim_usart_set_terminal(SimUsartId id, bool enabled);
bool sim_usart_tap_file(SimUsartId id, const char* path);
/* Copies the slave's path into `path` (at most `size` bytes with the NUL). */
bool sim_usart_tap_pty(SimUsartId id, char* path, size_t size);

/* Ties the far end to a pseudo-terminal, both ways: bytes from the port go to the program on the
 * slave, what it writes goes to the port, and the far end's line settings follow those the program
 * gives the slave (as a serial adapter's do); its bytes enter the port one at a time into an
 * empty receive FIFO, as the co-processor's personas send theirs. While tied, the far end's reader, callback, writes
 * and format changes reach nothing (the program replaces the persona). Once per port and process;
 * copies the slave's path into `path`. */
bool sim_usart_peer_pty(SimUsartId id, char* path, size_t size);
/* The option form: the path announced on standard error as "zolt-sim: NAME far end on PATH". */
bool sim_usart_peer_pty_option(SimUsartId id, const char* name);

/* The simulator's log-port options: "--log-pty" and "--log-file FILE" (taps on USART6). The pty
 * path is announced on standard error. Answers false with a message on standard error. */
bool sim_usart_log_options(bool pty, const char* file);

#ifdef __cplusplus
}
#endif
