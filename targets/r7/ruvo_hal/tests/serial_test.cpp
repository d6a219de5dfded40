/* Serial ports over the simulated USARTs and their far ends: the baud table, polled, interrupt and
 * DMA transfers, receive errors, automatic baud detection, flow control under load, and the
 * control thread that lends ports out and moves the log. The kernel runs on manual time; bodies
 * that block run on RuvoThreads, and everything serial runs on the fine clock. */

#include "board_test_start.h"
#include <gtest/gtest.h>

#include <check.h>
#include <crash.h>
#include <log.h>
#include <kernel_test_log.h>
#include <ruvo.h>
#include <thread.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_gpio.h>
#include <ruvo_hal_mpu.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_serial.h>
#include <ruvo_hal_serial_control.h>

#include <sim_chip.h>
#include <stm32u5xx.h>

#include <freertos_host.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exit status with which a child process must end when the code under test stops the system.
// EXPECT_EXIT also matches the message on stderr, so a stop for another reason with the same
// status still fails the test.
testing::ExitedWithCode crashes() {
    return testing::ExitedWithCode(70);
}

/* Manual time, the core runtime, the first stage's clocks, bus, DMA and pins, 160 MHz, the
 * scheduler and the serial control thread. */
void start_board() {
    // Called once from main. The serial control step cannot be repeated:
    // LogRatesOutsideTheirRangeStopTheSystem checks that a second ruvo_hal_serial_control_init
    // stops the system.
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    kernel_test::keep_log();
    board_test_start_first_stage();
    ruvo_hal_serial_control_init();
    /* The log port's far end keeps what it gets; the terminal copy would only repeat it. */
    sim_usart_set_terminal(SimUsart6, false);
    // 1 << 20 is 1,048,576 bytes, room for the log records that pile up on this port while tests
    // that do not read it are running.
    sim_usart_peer_set_rx_capacity(SimUsart6, 1 << 20);
}

// Shared by the waiting test and the RuvoThread that runs `fn`. `done` is atomic because one
// thread sets it while the other polls it without a lock.
struct Body {
    std::function<void()> fn;
    std::atomic<bool> done{false};
};

// Sets `done` after `fn` returns, whatever its checks found: a failed ASSERT inside the body
// returns from it early and still counts as finished, so the failure shows up as a test failure
// and not as a timeout.
int32_t body_entry(void* context) {
    Body* body = static_cast<Body*>(context);
    body->fn();
    body->done = true;
    return 0;
}

/* Runs `fn` on a RuvoThread and waits for it in real time (serial work runs on the fine clock). */
void run_in_thread(std::function<void()> fn, uint32_t max_real_ms = 20000) {
    // The thread gets a pointer to this local object, so the function has to stay here until the
    // body has finished with it.
    Body body;
    body.fn = std::move(fn);
    RuvoThread* thread = ruvo_thread_alloc_ex("SerialTest", 8192, body_entry, &body);
    ruvo_thread_start(thread);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
    // The deadline uses the host's steady clock, because the kernel tick is manual and a kernel
    // timeout would not run out by itself.
    while (!body.done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(body.done) << "the body did not finish";
    // `done` is set while the thread is still inside body_entry. Freeing has to wait until the
    // kernel reports it as stopped, or its memory would go away under a running thread.
    while (ruvo_thread_get_state(thread) != RuvoThreadStateStopped)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ruvo_thread_free(thread);
}

// Reads until `want` bytes are there or the time is up, so a short result means a timeout. Chunks
// are not cut to `want`, so the result can be longer. With SIZE_MAX the size is never reached, and
// the call collects for the whole of `max_real_ms`.
std::string peer_read_all(SimUsartId id, size_t want, uint32_t max_real_ms = 5000) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
    uint8_t chunk[512];
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
        const size_t n = sim_usart_peer_read(id, chunk, sizeof(chunk), 50, nullptr);
        out.append((const char*)chunk, n);
    }
    return out;
}

// Throws away what earlier traffic left at the far end, so that a following peer_read_all starts
// with the test's own bytes. It stops at the first empty read and does not wait for bytes still to
// come.
void drain_peer(SimUsartId id) {
    uint8_t chunk[512];
    while (sim_usart_peer_read(id, chunk, sizeof(chunk), 0, nullptr) > 0) {
    }
}

SimUartFormat format_8n1(uint32_t baud) {
    return SimUartFormat{baud, 8, SimUartParityNone, 2};
}

/* A port used directly by the driver tests (the control thread lends other handles). */
struct Port {
    explicit Port(RuvoHalSerialId id) : handle{id, true} {}
    RuvoHalSerialHandle handle;
};

/* ---- baud table ---- */

struct BaudCase {
    uint32_t baud;
    // The raw value of the PRESC register, which is an index and not the factor: 2 stands for a
    // division by 4, and 11 for a division by 256.
    uint32_t presc_index;
    bool over8;
    // The raw BRR value. With 8 times oversampling it is not the plain divider, because the low
    // four bits are stored shifted right by one.
    uint32_t brr;
    // The rate worked back from the rounded divider, with its fraction cut off: 160 MHz / 16667 is
    // 9599.8 and reads back as 9599.
    uint32_t read_back;
};

TEST(SerialBaud, RatesGivePrescalerOversamplingDividerAndReadBack) {
    const BaudCase cases[] = {
        {10, 11, false, 62500, 10},
        {1000, 2, false, 40000, 1000},
        {9600, 0, false, 16667, 9599},
        {115200, 0, false, 1389, 115190},
        {230400, 0, false, 694, 230547},
        {10000000, 0, false, 16, 10000000},
        {10000001, 0, true, 32, 10000000},
        {11250000, 0, true, 22, 11428571},
        {20000000, 0, true, 16, 20000000},
    };
    Port port(RuvoHalSerialIdUsart2);
    ruvo_hal_serial_init(&port.handle, 115200);
    // The cases share one initialised port, so each rate has to replace what the one before left
    // in the registers: the prescaler index goes from 11 to 2 and then back to 0.
    for (const BaudCase& c : cases) {
        SCOPED_TRACE(c.baud);
        ruvo_hal_serial_set_baud_rate(&port.handle, c.baud);
        EXPECT_EQ(READ_REG(USART2->PRESC), c.presc_index);
        EXPECT_EQ(READ_BIT(USART2->CR1, USART_CR1_OVER8) != 0, c.over8);
        EXPECT_EQ(READ_REG(USART2->BRR), c.brr);
        EXPECT_EQ(ruvo_hal_serial_get_baud_rate(&port.handle), c.read_back);
        /* The far end sees the same rate on the wire. */
        EXPECT_EQ(sim_usart_port_format(SimUsart2).baud, c.read_back);
    }
    ruvo_hal_serial_deinit(&port.handle);
}

// Checks both sides of each limit. The null handle is accepted here, as the answer for these rates
// does not need a port.
TEST(SerialBaud, SupportedRatesAreTenToTwentyMillion) {
    EXPECT_FALSE(ruvo_hal_serial_is_baud_rate_supported(nullptr, 9));
    EXPECT_TRUE(ruvo_hal_serial_is_baud_rate_supported(nullptr, 10));
    EXPECT_TRUE(ruvo_hal_serial_is_baud_rate_supported(nullptr, 20000000));
    EXPECT_FALSE(ruvo_hal_serial_is_baud_rate_supported(nullptr, 20000001));
}

TEST(SerialBaud, RatesOutsideTheRangeStopTheSystem) {
    // The two statements below run in child processes, so this process's handle stays
    // uninitialised and the second check starts from the same state as the first.
    Port port(RuvoHalSerialIdUsart2);
    EXPECT_EXIT(ruvo_hal_serial_init(&port.handle, 9), crashes(), "baud rate out of range");
    EXPECT_EXIT(ruvo_hal_serial_init(&port.handle, 20000001), crashes(), "baud rate out of range");
}

/* ---- misuse ---- */

TEST(SerialMisuse, StopsTheSystemWithItsMessage) {
    Port port(RuvoHalSerialIdUsart2);
    EXPECT_EXIT(ruvo_hal_serial_init(nullptr, 115200), crashes(), "Serial: handle is NULL");
    // The handle is still uninitialised at this point and stays so here, because the inits in the
    // statements below happen in their own child processes.
    EXPECT_EXIT(ruvo_hal_serial_rx(&port.handle), crashes(), "Serial: handle is not initialized");
    RuvoHalSerialHandle bad{(RuvoHalSerialId)6, true};
    EXPECT_EXIT(ruvo_hal_serial_init(&bad, 115200), crashes(), "Invalid serial id");
    // The first init has to succeed and the second has to stop the system, so the expected message
    // also proves which of the two calls did it.
    EXPECT_EXIT(
        {
            ruvo_hal_serial_init(&port.handle, 115200);
            ruvo_hal_serial_init(&port.handle, 115200);
        },
        crashes(),
        "already initialized"
    );
    // The port is brought up first, so that the check on the direction value is reached and not
    // the one for an uninitialised handle.
    EXPECT_EXIT(
        {
            ruvo_hal_serial_init(&port.handle, 115200);
            ruvo_hal_serial_set_transfer_direction(&port.handle, (RuvoHalSerialDirection)4);
        },
        crashes(),
        "Serial: Invalid transfer direction"
    );
    EXPECT_EXIT(
        {
            ruvo_hal_serial_init(&port.handle, 115200);
            ruvo_hal_serial_set_config(
                &port.handle,
                (RuvoHalSerialConfigDataBits)3,
                RuvoHalSerialConfigParityNone,
                RuvoHalSerialConfigStopBits_1
            );
        },
        crashes(),
        "Serial: Invalid data bits"
    );
    /* Ports without pins on this board cannot be brought up. */
    Port usart3(RuvoHalSerialIdUsart3);
    EXPECT_EXIT(ruvo_hal_serial_init(&usart3.handle, 115200), crashes(), "Invalid argument");
}

TEST(SerialMisuse, DmaBlocksOverSixtyFourKibibytesAreRefused) {
    // One byte is enough although the call names 65536: the size check stops the system before the
    // block is read. 65536 is one more than a 16-bit count can hold.
    static uint8_t big[1];
    Port port(RuvoHalSerialIdUsart2);
    EXPECT_EXIT(
        {
            ruvo_hal_serial_init(&port.handle, 115200);
            ruvo_hal_serial_dma_tx(&port.handle, big, 65536);
        },
        crashes(),
        "DMA block too large"
    );
}

/* ---- polled transfers ---- */

TEST(SerialPolled, BytesCrossTheWireAtLineSpeed) {
    run_in_thread([] {
        Port port(RuvoHalSerialIdUsart2);
        ruvo_hal_serial_init(&port.handle, 115200);
        // Bytes left by an earlier test would come first in the comparison below.
        drain_peer(SimUsart2);
        std::string text;
        for (int i = 0; i < 100; i++)
            text.push_back((char)('A' + i % 26));
        // Taken before the first byte is handed over and compared after the line is idle, so the
        // measured time covers all 100 bytes on the wire.
        const uint64_t start = host_time_fine_ns();
        EXPECT_EQ(
            ruvo_hal_serial_tx(
                &port.handle,
                (const uint8_t*)text.data(),
                text.size(),
                RUVO_HAL_SERIAL_TIMEOUT_FOREVER
            ),
            text.size()
        );
        EXPECT_TRUE(ruvo_hal_serial_tx_wait_complete(&port.handle, 1000));
        EXPECT_TRUE(sim_usart_wait_tx_idle(SimUsart2, 2000));
        /* 10 bits a byte at 115,190 baud; the FIFO lets the last eight go after the call. */
        const uint64_t elapsed = host_time_fine_ns() - start;
        // 100 bytes of 10 bits at 115,190 baud take about 8.68 ms, less 1 µs of tolerance. There
        // is no upper bound, because a loaded host can make the transfer longer but not shorter.
        EXPECT_GE(elapsed, 100ull * 10 * 1000000000ull / 115190 - 1000);
        EXPECT_EQ(peer_read_all(SimUsart2, text.size()), text);
        ruvo_hal_serial_deinit(&port.handle);
    });
}

TEST(SerialPolled, ATimeoutOfZeroWritesNothingAndAFullFifoTimesOut) {
    run_in_thread([] {
        Port port(RuvoHalSerialIdUsart1);
        ruvo_hal_serial_init(&port.handle, 115200);
        const uint8_t data[32] = {1, 2, 3};
        // The FIFO is empty here, so the zero comes from the timeout and not from a lack of room.
        EXPECT_EQ(ruvo_hal_serial_tx(&port.handle, data, sizeof(data), 0), 0u);
        /* A far end that never lets the port send: eight fit in the FIFO, then the timeout. */
        sim_usart_peer_hold(SimUsart1, true);
        ruvo_hal_serial_set_hw_flow_control(&port.handle, RuvoHalSerialHwFlowControlRtsCts);
        // Of the 32 bytes, eight are accepted into the FIFO and none leaves it. The return value
        // is the number taken before the timeout, not an error code.
        EXPECT_EQ(ruvo_hal_serial_tx(&port.handle, data, sizeof(data), 5), 8u);
        EXPECT_FALSE(ruvo_hal_serial_tx_wait_complete(&port.handle, 2));
        // Drops the eight stuck bytes. After that there is nothing left to send, so the wait below
        // succeeds even with a timeout of 0, while the far end is still holding the line.
        ruvo_hal_serial_clear(&port.handle, RuvoHalSerialDirectionTx);
        EXPECT_TRUE(ruvo_hal_serial_tx_wait_complete(&port.handle, 0));
        // Other tests use the same simulated port, and a far end left on hold would block their
        // transmissions.
        sim_usart_peer_hold(SimUsart1, false);
        ruvo_hal_serial_deinit(&port.handle);
        drain_peer(SimUsart1);
    });
}

// Takes both registers as they are after init and compares them after each mode. The value 9 is
// none of the modes named here, and on this port it is ignored like the others instead of stopping
// the system.
TEST(SerialPolled, FlowControlOnAPortWithoutItsPinsChangesNothing) {
    Port port(RuvoHalSerialIdUsart2);
    ruvo_hal_serial_init(&port.handle, 115200);
    const uint32_t cr3 = READ_REG(USART2->CR3);
    const uint32_t cr1 = READ_REG(USART2->CR1);
    for (RuvoHalSerialHwFlowControl mode :
         {RuvoHalSerialHwFlowControlRts,
          RuvoHalSerialHwFlowControlCts,
          RuvoHalSerialHwFlowControlRtsCts,
          (RuvoHalSerialHwFlowControl)9}) {
        ruvo_hal_serial_set_hw_flow_control(&port.handle, mode);
        EXPECT_EQ(READ_REG(USART2->CR3), cr3);
        EXPECT_EQ(READ_REG(USART2->CR1), cr1);
    }
    ruvo_hal_serial_deinit(&port.handle);
}

/* ---- interrupt-driven reception and errors ---- */

struct RxLog {
    std::mutex mutex;
    std::string bytes;
    uint32_t events = 0;
};

// Empties the receiver on each call, since one event can stand for several bytes. The event bits
// are ORed in, so data and errors reported in separate calls end up in the same mask.
void rx_collect(RuvoHalSerialHandle* handle, RuvoHalSerialRxEvent event, void* context) {
    RxLog* log = static_cast<RxLog*>(context);
    std::lock_guard<std::mutex> guard(log->mutex);
    log->events |= event;
    while (ruvo_hal_serial_rx_available(handle))
        log->bytes.push_back((char)ruvo_hal_serial_rx(handle));
}

TEST(SerialRx, InjectedErrorsReachTheCallbackAsEventBits) {
    struct Case {
        uint32_t injected;
        uint32_t event;
    } cases[] = {
        {SIM_UART_ERROR_FRAME, RuvoHalSerialRxEventFrameError},
        {SIM_UART_ERROR_NOISE, RuvoHalSerialRxEventNoiseError},
        {SIM_UART_ERROR_PARITY, RuvoHalSerialRxEventParityError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        run_in_thread([&c] {
            // Being static, the log is the same object in all three passes of the loop, so bytes
            // and event bits of the case before have to be cleared first.
            static RxLog log;
            {
                std::lock_guard<std::mutex> guard(log.mutex);
                log.bytes.clear();
                log.events = 0;
            }
            Port port(RuvoHalSerialIdUsart2);
            ruvo_hal_serial_init(&port.handle, 115200);
            ruvo_hal_serial_set_callback(&port.handle, nullptr, rx_collect, &log);
            ruvo_hal_serial_async_rx_start(&port.handle, true);
            // Set up before the write, so the error is in place when the bytes go over the wire.
            sim_usart_peer_inject_error(SimUsart2, c.injected);
            const uint8_t data[] = {'x', 'y'};
            EXPECT_EQ(sim_usart_peer_write(SimUsart2, data, sizeof(data), 1000), 2u);
            // The order matters: first the bytes have to be off the wire, then the interrupts they
            // raised have to be served, and only then may reception stop. Stopping earlier could
            // lose the last callback and with it a byte or an event bit.
            EXPECT_TRUE(sim_usart_peer_wait_sent(SimUsart2, 2000));
            EXPECT_TRUE(sim_nvic_wait_idle(2000));
            ruvo_hal_serial_async_rx_stop(&port.handle);
            {
                std::lock_guard<std::mutex> guard(log.mutex);
                EXPECT_EQ(log.bytes, "xy") << "the port keeps running after an error";
                // An exact comparison, so an error bit that was not injected fails the test as
                // well.
                EXPECT_EQ(log.events, RuvoHalSerialRxEventData | c.event);
            }
            ruvo_hal_serial_deinit(&port.handle);
        });
    }
}

TEST(SerialRx, AFullFifoOverrunsAndTheEventSaysSo) {
    run_in_thread([] {
        static RxLog log;
        Port port(RuvoHalSerialIdUsart2);
        ruvo_hal_serial_init(&port.handle, 115200);
        const uint8_t data[12] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b'};
        // The counter keeps running from test to test, so the check below uses the difference.
        const uint64_t overruns = sim_usart_overruns(SimUsart2);
        sim_usart_peer_write(SimUsart2, data, sizeof(data), 1000);
        EXPECT_TRUE(sim_usart_peer_wait_sent(SimUsart2, 2000));
        // Nobody reads yet: of the 12 bytes the first eight fill the FIFO and the other four are
        // lost.
        EXPECT_EQ(sim_usart_overruns(SimUsart2) - overruns, 4u);
        // The callback is installed after the damage is done. Starting reception then has to
        // report both the bytes that were waiting and the overrun that was already pending.
        ruvo_hal_serial_set_callback(&port.handle, nullptr, rx_collect, &log);
        ruvo_hal_serial_async_rx_start(&port.handle, true);
        EXPECT_TRUE(sim_nvic_wait_idle(2000));
        ruvo_hal_serial_async_rx_stop(&port.handle);
        std::lock_guard<std::mutex> guard(log.mutex);
        EXPECT_EQ(log.bytes, "01234567");
        EXPECT_EQ(log.events, RuvoHalSerialRxEventData | RuvoHalSerialRxEventOverrunError);
        ruvo_hal_serial_deinit(&port.handle);
    });
}

// The far end listens at half the port's rate. The same number of bytes arrives with other values;
// once the far end is back at 115200, the same text comes through whole, so the rate alone made
// the difference.
TEST(SerialRx, AFarEndAtAnotherRateReadsGarbage) {
    run_in_thread([] {
        Port port(RuvoHalSerialIdUsart2);
        ruvo_hal_serial_init(&port.handle, 115200);
        drain_peer(SimUsart2);
        const SimUartFormat slow = format_8n1(57600);
        sim_usart_peer_set_format(SimUsart2, &slow);
        const std::string text = "Hello";
        ruvo_hal_serial_tx(&port.handle, (const uint8_t*)text.data(), text.size(), 1000);
        const std::string got = peer_read_all(SimUsart2, text.size());
        EXPECT_EQ(got.size(), text.size());
        EXPECT_NE(got, text);
        const SimUartFormat right = format_8n1(115200);
        sim_usart_peer_set_format(SimUsart2, &right);
        ruvo_hal_serial_tx(&port.handle, (const uint8_t*)text.data(), text.size(), 1000);
        EXPECT_EQ(peer_read_all(SimUsart2, text.size()), text);
        ruvo_hal_serial_deinit(&port.handle);
    });
}

/* ---- automatic baud detection ---- */

TEST(SerialAutoBaud, A0x55FromTheFarEndSetsItsRate) {
    run_in_thread([] {
        Port port(RuvoHalSerialIdUsart2);
        ruvo_hal_serial_init(&port.handle, 115200);
        const SimUartFormat fast = format_8n1(460800);
        sim_usart_peer_set_format(SimUsart2, &fast);
        // Detection blocks its caller, so the character has to come from another thread. The 20 ms
        // give the call below time to start listening before the character arrives.
        std::thread sender([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Sent lowest bit first, 0x55 with its start and stop bits changes level at every bit
            // (0 1 0 1 0 1 0 1 0 1), which gives the receiver an edge per bit to measure.
            const uint8_t u = 0x55;
            sim_usart_peer_write(SimUsart2, &u, 1, 1000);
        });
        EXPECT_TRUE(ruvo_hal_serial_set_auto_baud_rate(
            &port.handle, RuvoHalSerialAutoBaudRateMode0x55Frame, 2000
        ));
        sender.join();
        const uint32_t rate = ruvo_hal_serial_get_baud_rate(&port.handle);
        // The rate is measured from the line and then rounded to a divider, so it may be off by 1
        // percent, here 4608 baud.
        EXPECT_NEAR((double)rate, 460800.0, 460800.0 * 0.01);
        /* The port now reads the far end correctly. */
        const uint8_t text[] = {'o', 'k'};
        sim_usart_peer_write(SimUsart2, text, sizeof(text), 1000);
        sim_usart_peer_wait_sent(SimUsart2, 2000);
        std::string got;
        while (ruvo_hal_serial_rx_available(&port.handle))
            got.push_back((char)ruvo_hal_serial_rx(&port.handle));
        // The character used for detection stays in the receive FIFO and is read before the text.
        // The escape ends after 55 because the letter o is not a hexadecimal digit.
        EXPECT_EQ(got, std::string("\x55ok"));

        /* Another character than the mode's is a detection error. */
        const uint8_t wrong = 0x41;
        sim_usart_peer_write(SimUsart2, &wrong, 1, 1000);
        // The call fails although a character did arrive, so a caller cannot take false to mean
        // that the line was silent.
        EXPECT_FALSE(ruvo_hal_serial_set_auto_baud_rate(
            &port.handle, RuvoHalSerialAutoBaudRateMode0x55Frame, 2000
        ));
        /* Nothing arrives: the timeout is a failure too. */
        EXPECT_FALSE(ruvo_hal_serial_set_auto_baud_rate(
            &port.handle, RuvoHalSerialAutoBaudRateMode0x55Frame, 20
        ));
        const SimUartFormat normal = format_8n1(115200);
        sim_usart_peer_set_format(SimUsart2, &normal);
        ruvo_hal_serial_deinit(&port.handle);
    });
}

/* ---- DMA ---- */

uint8_t dma_rx_buffer[256];
// The transfer goes on after ruvo_hal_serial_dma_tx returns, so the block lives at file scope and
// not on the stack of a test body.
uint8_t dma_tx_buffer[1024];
// Counted in callbacks and polled by the test's thread, therefore atomic. Both DMA tests install
// both callbacks, so each test resets the counter it checks before it starts a transfer.
std::atomic<int> dma_rx_events{0};
std::atomic<int> dma_tx_events{0};

// Compares for equality and not by bit: a data event that also carries an error bit is not
// counted, and the test then fails on the count.
void dma_rx_done(RuvoHalSerialHandle*, RuvoHalSerialRxEvent event, void*) {
    if (event == RuvoHalSerialRxEventData)
        dma_rx_events++;
}

void dma_tx_done(RuvoHalSerialHandle*, RuvoHalSerialTxEvent event, void*) {
    if (event == RuvoHalSerialTxEventComplete)
        dma_tx_events++;
}

// Sends 150 bytes against a block of 100, and then fetches the remaining 50 with a second block to
// show that nothing was lost in between.
TEST(SerialDma, ReceiveDeliversExactlyTheBlockAndNothingMore) {
    run_in_thread([] {
        Port port(RuvoHalSerialIdUsart1);
        ruvo_hal_serial_init(&port.handle, 11250000);
        ruvo_hal_serial_set_hw_flow_control(&port.handle, RuvoHalSerialHwFlowControlRtsCts);
        ruvo_hal_serial_set_callback(&port.handle, dma_tx_done, dma_rx_done, nullptr);
        // A marker for untouched bytes. The byte after the block would be 100 * 7 + 1 = 701, which
        // is 0xBD in eight bits, so writing one byte too many would change the 0xEE at index 100.
        memset(dma_rx_buffer, 0xEE, sizeof(dma_rx_buffer));
        dma_rx_events = 0;
        // The far end takes the rate the port really runs at: 11250000 is not reachable exactly
        // and reads back as 11428571.
        const SimUartFormat rate = format_8n1(ruvo_hal_serial_get_baud_rate(&port.handle));
        sim_usart_peer_set_format(SimUsart1, &rate);
        // Reception is set up before the far end writes, so the first 100 bytes go to the block
        // while the FIFO is being emptied.
        ruvo_hal_serial_dma_rx_start(&port.handle, dma_rx_buffer, 100);
        std::vector<uint8_t> data(150);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)(i * 7 + 1);
        sim_usart_peer_write(SimUsart1, data.data(), data.size(), 1000);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (dma_rx_events == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(dma_rx_events.load(), 1);
        EXPECT_EQ(memcmp(dma_rx_buffer, data.data(), 100), 0);
        EXPECT_EQ(dma_rx_buffer[100], 0xEE);
        /* The rest waits: eight in the FIFO, the far end held by RTS. */
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(sim_usart_rts_asserted(SimUsart1));
        // 150 bytes less the 100 in the block and the 8 in the FIFO leave 42 that the far end
        // could not send.
        EXPECT_EQ(sim_usart_peer_tx_pending(SimUsart1), 42u);
        EXPECT_EQ(sim_usart_overruns(SimUsart1), 0u);
        // This block takes the 8 bytes from the FIFO first. That makes room, the far end may send
        // again, and its 42 bytes fill the rest.
        ruvo_hal_serial_dma_rx_start(&port.handle, dma_rx_buffer, 50);
        // Uses the deadline set for the first block, so both blocks together have five seconds.
        while (dma_rx_events < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(memcmp(dma_rx_buffer, data.data() + 100, 50), 0);
        ruvo_hal_serial_dma_rx_stop(&port.handle);
        ruvo_hal_serial_deinit(&port.handle);
    });
}

TEST(SerialDma, ATransmitBlockReachesTheFarEndAndReportsComplete) {
    run_in_thread([] {
        Port port(RuvoHalSerialIdUsart1);
        ruvo_hal_serial_init(&port.handle, 11250000);
        ruvo_hal_serial_set_hw_flow_control(&port.handle, RuvoHalSerialHwFlowControlRtsCts);
        ruvo_hal_serial_set_callback(&port.handle, dma_tx_done, dma_rx_done, nullptr);
        const SimUartFormat rate = format_8n1(ruvo_hal_serial_get_baud_rate(&port.handle));
        sim_usart_peer_set_format(SimUsart1, &rate);
        drain_peer(SimUsart1);
        // The shifted term keeps the pattern from repeating every 256 bytes: index 0 gives 0 and
        // index 256 gives 32. A block that arrives with its parts swapped or repeated would be
        // noticed.
        for (size_t i = 0; i < sizeof(dma_tx_buffer); i++)
            dma_tx_buffer[i] = (uint8_t)(i ^ (i >> 3));
        dma_tx_events = 0;
        ruvo_hal_serial_dma_tx(&port.handle, dma_tx_buffer, sizeof(dma_tx_buffer));
        const std::string got = peer_read_all(SimUsart1, sizeof(dma_tx_buffer));
        ASSERT_EQ(got.size(), sizeof(dma_tx_buffer));
        EXPECT_EQ(memcmp(got.data(), dma_tx_buffer, sizeof(dma_tx_buffer)), 0);
        // The last byte can reach the far end before the completion interrupt has run, so the
        // count is read after the interrupts are done.
        EXPECT_TRUE(sim_nvic_wait_idle(2000));
        EXPECT_EQ(dma_tx_events.load(), 1);
        ruvo_hal_serial_deinit(&port.handle);
    });
}

/* ---- back-pressure ---- */

TEST(SerialFlow, AFullSpeedWriterAgainstASlowReaderLosesNothing) {
    run_in_thread([] {
        Port port(RuvoHalSerialIdUsart1);
        ruvo_hal_serial_init(&port.handle, 2000000);
        ruvo_hal_serial_set_hw_flow_control(&port.handle, RuvoHalSerialHwFlowControlRtsCts);
        const SimUartFormat rate = format_8n1(ruvo_hal_serial_get_baud_rate(&port.handle));
        sim_usart_peer_set_format(SimUsart1, &rate);
        drain_peer(SimUsart1);
        // With room for 16 bytes the far end is full almost at once, so the 3000 bytes depend on
        // it holding the port again and again.
        sim_usart_peer_set_rx_capacity(SimUsart1, 16);
        const uint64_t lost = sim_usart_peer_lost(SimUsart1);
        std::vector<uint8_t> data(3000);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)(i * 13);
        std::string got;
        // The transmit call below waits without limit, so the reading has to happen on another
        // thread. Five bytes take 25 µs at 2 Mbaud, while the reader pauses for at least 200 µs
        // after each read.
        std::thread reader([&got, &data] {
            uint8_t chunk[5];
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (got.size() < data.size() && std::chrono::steady_clock::now() < until) {
                got.append(
                    (const char*)chunk, sim_usart_peer_read(SimUsart1, chunk, 5, 20, nullptr)
                );
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        EXPECT_EQ(
            ruvo_hal_serial_tx(
                &port.handle, data.data(), data.size(), RUVO_HAL_SERIAL_TIMEOUT_FOREVER
            ),
            data.size()
        );
        // `got` is filled without a lock, so it may be read here only after the thread has ended.
        reader.join();
        EXPECT_EQ(got, std::string(data.begin(), data.end()));
        EXPECT_EQ(sim_usart_peer_lost(SimUsart1), lost);
        // Gives the far end more room again, as the limit of 16 bytes would otherwise stay in
        // force for later tests on this port.
        sim_usart_peer_set_rx_capacity(SimUsart1, 4096);

        /* The other way: the far end at full speed, the port read slowly. */
        const uint64_t overruns = sim_usart_overruns(SimUsart1);
        sim_usart_peer_write(SimUsart1, data.data(), data.size(), 1000);
        std::string in;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (in.size() < data.size() && std::chrono::steady_clock::now() < until) {
            // Takes one byte per pass and pauses 20 µs when there is none, the time of four bytes
            // at this rate. That is half the FIFO, and beyond it RTS has to hold the far end back.
            if (ruvo_hal_serial_rx_available(&port.handle))
                in.push_back((char)ruvo_hal_serial_rx(&port.handle));
            else
                ruvo_hal_cortex_delay_us(20);
        }
        EXPECT_EQ(in, std::string(data.begin(), data.end()));
        EXPECT_EQ(sim_usart_overruns(SimUsart1), overruns);
        ruvo_hal_serial_deinit(&port.handle);
    });
}

/* ---- serial control and the log ---- */

TEST(SerialControl, APortIsLentOnceUntilItComesBack) {
    run_in_thread([] {
        RuvoHalSerialHandle* first = ruvo_hal_serial_control_acquire(RuvoHalSerialIdUsart2);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->id, RuvoHalSerialIdUsart2);
        EXPECT_TRUE(first->in_use);
        // A port already lent gives a null handle and does not stop the system, so callers have to
        // check the result.
        EXPECT_EQ(ruvo_hal_serial_control_acquire(RuvoHalSerialIdUsart2), nullptr);
        ruvo_hal_serial_init(first, 115200);
        ruvo_hal_serial_control_release(first);
        EXPECT_FALSE(first->in_use);
        /* Release deinitialised the port: it can be brought up again. */
        RuvoHalSerialHandle* again = ruvo_hal_serial_control_acquire(RuvoHalSerialIdUsart2);
        // The control side keeps one handle per port and lends the same one again, so a pointer
        // kept after release refers to a handle that someone else may be using.
        EXPECT_EQ(again, first);
        ruvo_hal_serial_init(again, 115200);
        ruvo_hal_serial_control_release(again);
        // An id that is no port is also answered with null.
        EXPECT_EQ(ruvo_hal_serial_control_acquire(RuvoHalSerialIdMax), nullptr);
    });
}

TEST(SerialControl, ReleasingAPortNotLentStopsTheSystem) {
    // The first release is valid even though the port was never initialised; the second one finds
    // the handle no longer in use.
    EXPECT_EXIT(
        run_in_thread([] {
            RuvoHalSerialHandle* handle = ruvo_hal_serial_control_acquire(RuvoHalSerialIdUsart2);
            ruvo_hal_serial_control_release(handle);
            ruvo_hal_serial_control_release(handle);
        }),
        crashes(),
        "Serial: handle is not in use"
    );
}

// Collects for the full 300 ms even when the text comes early, so a false result means that it did
// not arrive within that time. It also consumes what it reads, so each call sees just the records
// that came after the one before.
bool log_port_shows(const char* text) {
    const std::string got = peer_read_all(SimUsart6, SIZE_MAX, 300);
    return got.find(text) != std::string::npos;
}

TEST(SerialControl, TheLogFollowsItsPortWhileItIsLentAndBack) {
    run_in_thread([] {
        ruvo_hal_serial_control_set_logging_config(RuvoHalSerialIdUsart6, 230400);
        // 230400 is requested, but the divider 694 gives 230547, and that is the rate the port has
        // to show.
        EXPECT_EQ(sim_usart_port_format(SimUsart6).baud, 230547u);
        RUVO_LOG_I("SerialTest", "record one");
        EXPECT_TRUE(log_port_shows("[SerialTest] \x1b[0mrecord one\r\n"));

        RuvoHalSerialHandle* lent = ruvo_hal_serial_control_acquire(RuvoHalSerialIdUsart6);
        ASSERT_NE(lent, nullptr);
        RUVO_LOG_I("SerialTest", "record while lent");
        EXPECT_FALSE(log_port_shows("record while lent"));
        // The log returns to its port on release without a new call to set the configuration, and
        // the rate checked below is the one from before the loan.
        ruvo_hal_serial_control_release(lent);
        RUVO_LOG_I("SerialTest", "record after release");
        EXPECT_TRUE(log_port_shows("record after release"));
        EXPECT_EQ(sim_usart_port_format(SimUsart6).baud, 230547u);

        // RuvoHalSerialIdMax stands for no port here: the log goes nowhere on the wire until a
        // real port is named again.
        ruvo_hal_serial_control_set_logging_config(RuvoHalSerialIdMax, 230400);
        RUVO_LOG_I("SerialTest", "record without port");
        EXPECT_FALSE(log_port_shows("record without port"));
        // Puts the log back on its port for the tests after this one, besides checking that it can
        // return.
        ruvo_hal_serial_control_set_logging_config(RuvoHalSerialIdUsart6, 230400);
        RUVO_LOG_I("SerialTest", "record back");
        EXPECT_TRUE(log_port_shows("record back"));
    });
}

TEST(SerialControl, LogRatesOutsideTheirRangeStopTheSystem) {
    // 9599 and 4000001 lie just outside the limits. The range is narrower than the 10 to 20000000
    // that the driver itself accepts.
    EXPECT_EXIT(
        ruvo_hal_serial_control_set_logging_config(RuvoHalSerialIdUsart6, 9599),
        crashes(),
        "ruvo_check failed"
    );
    EXPECT_EXIT(
        ruvo_hal_serial_control_set_logging_config(RuvoHalSerialIdUsart6, 4000001),
        crashes(),
        "ruvo_check failed"
    );
    // start_board has already run in this process, so this is a second init.
    EXPECT_EXIT(ruvo_hal_serial_control_init(), crashes(), "ruvo_check failed");
}

/* A thread's crash on manual time with the log on its port: the whole report crosses the wire
 * (the far end's copy, read once the report is done, goes to stderr here) and the process ends
 * with the crash status; nothing moves the tick meanwhile. */
TEST(SerialControl, ACrashReportCrossesTheLogPortOnManualTime) {
    // The whole scenario runs in the child process, so the report hook and the changed log
    // settings do not reach the other tests.
    EXPECT_EXIT(
        {
            run_in_thread([] {
                ruvo_hal_serial_control_set_logging_config(RuvoHalSerialIdUsart6, 230400);
            });
            kernel_test::stop_keeping_log();
            drain_peer(SimUsart6);
            ruvo_crash_host_set_report_done_hook([] {
                // The last characters may still be on their way when the report is done, and the
                // process ends soon after; without this wait the end of the report would be
                // missing from the copy.
                sim_usart_wait_tx_idle(SimUsart6, 5000);
                const std::string got = peer_read_all(SimUsart6, SIZE_MAX, 500);
                // Writes straight to the descriptor, without stdio buffers that could be left
                // unflushed when the process ends. The death test matches its pattern against this
                // output.
                ssize_t ignored = write(STDERR_FILENO, got.data(), got.size());
                (void)ignored;
            });
            RuvoThread* worker = ruvo_thread_alloc_ex(
                "Worker", 4096, [](void*) -> int32_t { ruvo_crash("late"); }, nullptr
            );
            ruvo_thread_start(worker);
            for (;;)
                pause();
        },
        crashes(),
        "\\[CRASH\\]\\[Worker\\] late\r\n(.|\r|\n|\t)*System halted\\. Connect debugger for "
        "more info\r\n\033\\[0m\r\n$"
    );
}

/* An independent reader on the log's pseudo-terminal: python3-serial at 230400 8N1. */
TEST(SerialLogPty, AReaderOnThePseudoTerminalSeesTheRecords) {
    // The command exits with a status other than 0 when the module cannot be imported or there is
    // no such interpreter; the test is then skipped and not failed.
    if (system("/usr/bin/python3 -c 'import serial' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-serial is not installed";
    char path[128];
    ASSERT_TRUE(sim_usart_tap_pty(SimUsart6, path, sizeof(path)));
    char script[512];
    // The doubled backslashes leave an escape for Python to read, while the single \n ends a line
    // of the script. The reader stops at the awaited record or after two seconds of silence, so it
    // cannot hang the test.
    snprintf(
        script,
        sizeof(script),
        "import serial,sys\n"
        "p=serial.Serial('%s',230400,bytesize=8,parity='N',stopbits=1,timeout=2)\n"
        "sys.stdout.write('READY\\n');sys.stdout.flush()\n"
        "b=b''\n"
        "while b'pty record 42' not in b:\n"
        "    c=p.read(64)\n"
        "    if not c: break\n"
        "    b+=c\n"
        "sys.stdout.write(b.decode('ascii','replace'))\n",
        path
    );
    FILE* child = nullptr;
    {
        // The shell puts the variable's value in as one argument and does not parse it again, so
        // the quotes and line breaks in the script need no escaping. The variable has to be set
        // before popen, because the child inherits it.
        std::string command = "/usr/bin/python3 -c \"$ZOLT_PTY_SCRIPT\"";
        setenv("ZOLT_PTY_SCRIPT", script, 1);
        child = popen(command.c_str(), "r");
    }
    ASSERT_NE(child, nullptr);
    char line[4096];
    ASSERT_NE(fgets(line, sizeof(line), child), nullptr);
    // The script prints this after it has opened the port. Waiting for it makes sure that the
    // record below is not sent before anyone is listening.
    EXPECT_STREQ(line, "READY\n");
    run_in_thread([] {
        ruvo_hal_serial_control_set_logging_config(RuvoHalSerialIdUsart6, 230400);
        RUVO_LOG_I("SerialTest", "pty record %d", 42);
    });
    std::string out;
    // Reads until the script closes its output, which it does when it ends, so pclose below does
    // not have to wait for a reader that is still busy.
    while (fgets(line, sizeof(line), child))
        out += line;
    EXPECT_EQ(pclose(child), 0);
    // This check is the decisive one: the script also ends with status 0 when it gave up after its
    // timeout, and then prints what it had.
    EXPECT_NE(out.find("[SerialTest] \x1b[0mpty record 42"), std::string::npos) << out;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // In this style a death test starts the program again for its child instead of just forking,
    // which suits a process with several threads. The child passes through main too, so
    // start_board gives it a board of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start_board();
    return RUN_ALL_TESTS();
}
