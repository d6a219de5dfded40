/* USART model at register level: FIFO flags, CTS holding the transmitter, RTS and overrun on a
 * full receive FIFO, error flags, byte timing on the fine clock. */

/* The terminal interface names some output delays CR1 to CR3; the registers keep those names. */
#include <termios.h>
#undef CR1
#undef CR2
#undef CR3

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sim_chip.h>
#include <stm32u5xx.h>

#include <freertos_host.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

/* Enabled, 8N1, FIFO mode, the divider giving `baud` from the current kernel clock. */
void port_on(USART_TypeDef* u, SimUsartId id, uint32_t baud, uint32_t cr3 = 0) {
    WRITE_REG(u->CR1, 0);
    WRITE_REG(u->PRESC, 0);
    const uint32_t clk = sim_rcc_core_clock_hz();
    if (baud > clk / 16) {
        const uint32_t div = 2 * clk / baud;
        WRITE_REG(u->BRR, (div & 0xFFF0u) | ((div & 0xFu) >> 1));
        SET_BIT(u->CR1, USART_CR1_OVER8);
    } else {
        WRITE_REG(u->BRR, clk / baud);
    }
    WRITE_REG(u->CR3, cr3);
    SET_BIT(u->CR1, USART_CR1_FIFOEN | USART_CR1_TE | USART_CR1_RE | USART_CR1_UE);
    const SimUartFormat f = sim_usart_port_format(id);
    sim_usart_peer_set_format(id, &f);
    uint8_t drain[256];
    while (sim_usart_peer_read(id, drain, sizeof(drain), 0, nullptr) > 0) {
    }
}

TEST(UsartModel, CtsOffHoldsTheTransmitterAndNothingIsLost) {
    port_on(USART1, SimUsart1, 100000, USART_CR3_CTSE);
    sim_usart_peer_hold(SimUsart1, true);
    for (int i = 0; i < 8; i++) {
        ASSERT_TRUE(READ_BIT(USART1->ISR, USART_ISR_TXFNF));
        WRITE_REG(USART1->TDR, 'a' + i);
    }
    EXPECT_FALSE(READ_BIT(USART1->ISR, USART_ISR_TXFNF)) << "eight fill the FIFO";
    EXPECT_FALSE(READ_BIT(USART1->ISR, USART_ISR_CTS));
    EXPECT_FALSE(sim_usart_wait_tx_idle(SimUsart1, 20));
    EXPECT_EQ(sim_usart_peer_rx_available(SimUsart1), 0u);
    sim_usart_peer_hold(SimUsart1, false);
    EXPECT_TRUE(sim_usart_wait_tx_idle(SimUsart1, 2000));
    EXPECT_TRUE(READ_BIT(USART1->ISR, USART_ISR_TC | USART_ISR_TXFE));
    uint8_t got[16];
    EXPECT_EQ(sim_usart_peer_read(SimUsart1, got, sizeof(got), 100, nullptr), 8u);
    EXPECT_EQ(std::string((char*)got, 8), "abcdefgh");
    WRITE_REG(USART1->CR1, 0);
}

TEST(UsartModel, AFullReceiveFifoDropsRtsOrOverrunsWithoutFlowControl) {
    const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    /* With RTS the far end waits: two bytes stay on its side. */
    port_on(USART1, SimUsart1, 500000, USART_CR3_RTSE);
    EXPECT_TRUE(sim_usart_rts_asserted(SimUsart1));
    sim_usart_peer_write(SimUsart1, data, sizeof(data), 100);
    for (int i = 0; i < 200 && sim_usart_peer_tx_pending(SimUsart1) > 2; i++)
        sim_usart_peer_wait_sent(SimUsart1, 1);
    EXPECT_EQ(sim_usart_peer_tx_pending(SimUsart1), 2u);
    EXPECT_FALSE(sim_usart_rts_asserted(SimUsart1));
    EXPECT_TRUE(READ_BIT(USART1->ISR, USART_ISR_RXFF));
    for (int i = 0; i < 10; i++) {
        while (!READ_BIT(USART1->ISR, USART_ISR_RXFNE)) {
        }
        EXPECT_EQ(READ_REG(USART1->RDR), (uint32_t)i);
    }
    EXPECT_FALSE(READ_BIT(USART1->ISR, USART_ISR_ORE));
    WRITE_REG(USART1->CR1, 0);

    /* Without flow control the ninth and tenth are lost, and the port says so. */
    port_on(USART2, SimUsart2, 500000);
    const uint64_t before = sim_usart_overruns(SimUsart2);
    sim_usart_peer_write(SimUsart2, data, sizeof(data), 100);
    ASSERT_TRUE(sim_usart_peer_wait_sent(SimUsart2, 2000));
    EXPECT_EQ(sim_usart_overruns(SimUsart2) - before, 2u);
    EXPECT_TRUE(READ_BIT(USART2->ISR, USART_ISR_ORE));
    WRITE_REG(USART2->ICR, USART_ICR_ORECF);
    EXPECT_FALSE(READ_BIT(USART2->ISR, USART_ISR_ORE));
    WRITE_REG(USART2->RQR, USART_RQR_RXFRQ);
    EXPECT_FALSE(READ_BIT(USART2->ISR, USART_ISR_RXFNE));
    WRITE_REG(USART2->CR1, 0);
}

TEST(UsartModel, InjectedErrorsSetTheirFlagsWithTheByte) {
    port_on(USART2, SimUsart2, 115200);
    const uint32_t cases[][2] = {
        {SIM_UART_ERROR_FRAME, USART_ISR_FE},
        {SIM_UART_ERROR_NOISE, USART_ISR_NE},
        {SIM_UART_ERROR_PARITY, USART_ISR_PE},
    };
    for (const auto& c : cases) {
        sim_usart_peer_inject_error(SimUsart2, c[0]);
        const uint8_t byte = 0x42;
        sim_usart_peer_write(SimUsart2, &byte, 1, 100);
        ASSERT_TRUE(sim_usart_peer_wait_sent(SimUsart2, 2000));
        const uint32_t isr = READ_REG(USART2->ISR);
        EXPECT_EQ(isr & (USART_ISR_FE | USART_ISR_NE | USART_ISR_PE), c[1]);
        EXPECT_EQ(READ_REG(USART2->RDR), 0x42u);
        WRITE_REG(USART2->ICR, USART_ICR_FECF | USART_ICR_NECF | USART_ICR_PECF);
    }
    WRITE_REG(USART2->CR1, 0);
}

TEST(UsartModel, AFrameOf1024BytesTakesItsLineTime) {
    /* The processor clock decides the reachable rates; at 4 MHz after reset, 250,000 baud. */
    port_on(USART1, SimUsart1, 250000);
    sim_usart_peer_set_rx_capacity(SimUsart1, 2048);
    const uint64_t start = host_time_fine_ns();
    for (int i = 0; i < 1024; i++) {
        while (!READ_BIT(USART1->ISR, USART_ISR_TXFNF)) {
        }
        WRITE_REG(USART1->TDR, (uint32_t)(i & 0xFF));
    }
    ASSERT_TRUE(sim_usart_wait_tx_idle(SimUsart1, 5000));
    const uint64_t line_ns = 1024ull * 10 * 1000000000ull / sim_usart_port_format(SimUsart1).baud;
    EXPECT_GE(host_time_fine_ns() - start, line_ns);
    EXPECT_EQ(sim_usart_peer_rx_available(SimUsart1), 1024u);
    sim_usart_peer_set_rx_capacity(SimUsart1, 4096);
    WRITE_REG(USART1->CR1, 0);
}

TEST(UsartModel, ADmaFedFrameKeepsItsLineTimeWhileTheEngineServesOthers) {
    /* The engine held stands for one whose thread is taken by other channels on a slow host:
     * the transmitter takes its channel's bytes itself, back to back. */
    static uint8_t frame[1024];
    for (size_t i = 0; i < sizeof(frame); i++)
        frame[i] = (uint8_t)(i * 7);
    port_on(USART1, SimUsart1, 250000);
    sim_usart_peer_set_rx_capacity(SimUsart1, 2048);
    sim_gpdma_hold(true);
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(4);
    WRITE_REG(ch->CCR, DMA_CCR_RESET);
    WRITE_REG(ch->CFCR, DMA_CFCR_ALL);
    WRITE_REG(ch->CTR1, DMA_CTR1_SINC);
    WRITE_REG(ch->CTR2, GPDMA1_REQUEST_USART1_TX << DMA_CTR2_REQSEL_Pos | DMA_CTR2_DREQ);
    WRITE_REG(ch->CBR1, sizeof(frame));
    WRITE_REG(ch->CSAR, (uint32_t)(uintptr_t)frame);
    WRITE_REG(ch->CDAR, (uint32_t)(uintptr_t)&USART1->TDR);
    WRITE_REG(ch->CCR, DMA_CCR_EN);
    const uint64_t start = host_time_fine_ns();
    SET_BIT(USART1->CR3, USART_CR3_DMAT);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sim_usart_peer_rx_available(SimUsart1) < sizeof(frame) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sim_usart_wait_tx_idle(SimUsart1, 5000));
    const uint64_t line_ns = 1024ull * 10 * 1000000000ull / sim_usart_port_format(SimUsart1).baud;
    EXPECT_GE(host_time_fine_ns() - start, line_ns);
    EXPECT_TRUE(READ_BIT(ch->CSR, DMA_CSR_TCF)) << "the block ended";
    uint8_t got[1024];
    EXPECT_EQ(sim_usart_peer_read(SimUsart1, got, sizeof(got), 100, nullptr), sizeof(got));
    EXPECT_EQ(memcmp(got, frame, sizeof(frame)), 0);
    sim_gpdma_hold(false);
    CLEAR_BIT(USART1->CR3, USART_CR3_DMAT);
    WRITE_REG(ch->CCR, DMA_CCR_RESET);
    sim_usart_peer_set_rx_capacity(SimUsart1, 4096);
    WRITE_REG(USART1->CR1, 0);
}

TEST(UsartModel, ADmaFedReceiverTakesAFrameWhileTheEngineServesOthers) {
    /* The other way: the receiver hands its bytes to its channel itself, and RTS lets the far
     * end go on as the FIFO drains. */
    static uint8_t sent[1024], got[1024];
    for (size_t i = 0; i < sizeof(sent); i++)
        sent[i] = (uint8_t)(i * 11 + 3);
    memset(got, 0, sizeof(got));
    port_on(USART1, SimUsart1, 250000, USART_CR3_RTSE);
    sim_gpdma_hold(true);
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(5);
    WRITE_REG(ch->CCR, DMA_CCR_RESET);
    WRITE_REG(ch->CFCR, DMA_CFCR_ALL);
    WRITE_REG(ch->CTR1, DMA_CTR1_DINC);
    WRITE_REG(ch->CTR2, GPDMA1_REQUEST_USART1_RX << DMA_CTR2_REQSEL_Pos);
    WRITE_REG(ch->CBR1, sizeof(got));
    WRITE_REG(ch->CSAR, (uint32_t)(uintptr_t)&USART1->RDR);
    WRITE_REG(ch->CDAR, (uint32_t)(uintptr_t)got);
    WRITE_REG(ch->CCR, DMA_CCR_EN);
    SET_BIT(USART1->CR3, USART_CR3_DMAR);
    const uint64_t start = host_time_fine_ns();
    ASSERT_EQ(sim_usart_peer_write(SimUsart1, sent, sizeof(sent), 1000), sizeof(sent));
    ASSERT_TRUE(sim_usart_peer_wait_sent(SimUsart1, 5000));
    const uint64_t line_ns = 1024ull * 10 * 1000000000ull / sim_usart_port_format(SimUsart1).baud;
    EXPECT_GE(host_time_fine_ns() - start, line_ns);
    EXPECT_TRUE(READ_BIT(ch->CSR, DMA_CSR_TCF)) << "the block ended";
    EXPECT_EQ(memcmp(got, sent, sizeof(sent)), 0);
    EXPECT_FALSE(READ_BIT(USART1->ISR, USART_ISR_ORE | USART_ISR_RXFNE));
    sim_gpdma_hold(false);
    CLEAR_BIT(USART1->CR3, USART_CR3_DMAR);
    WRITE_REG(ch->CCR, DMA_CCR_RESET);
    WRITE_REG(USART1->CR1, 0);
}

/* What the port receives within a real-time bound, until `size` bytes. */
std::string port_read(USART_TypeDef* u, size_t size, int max_ms = 3000) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (got.size() < size && std::chrono::steady_clock::now() < until) {
        if (READ_BIT(u->ISR, USART_ISR_RXFNE))
            got.push_back((char)READ_REG(u->RDR));
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return got;
}

std::string slave_read(int fd, size_t size, int max_ms = 3000) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (got.size() < size && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        char chunk[64];
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n > 0)
            got.append(chunk, (size_t)n);
    }
    return got;
}

void slave_rate(int fd, speed_t speed) {
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    cfmakeraw(&tio);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
}

TEST(UsartModel, APseudoTerminalFarEndCarriesBothWaysAtTheProgramsRate) {
    /* At the processor clock after reset the port reaches 250,000 baud at most. */
    port_on(UART4, SimUart4, 115200);
    char path[128];
    ASSERT_TRUE(sim_usart_peer_pty(SimUart4, path, sizeof(path)));
    char again[128];
    EXPECT_FALSE(sim_usart_peer_pty(SimUart4, again, sizeof(again))) << "once per port";
    const int fd = open(path, O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    slave_rate(fd, B115200);

    /* Port to program, and nothing for the far end's own reader. */
    for (char c : std::string("hello")) {
        while (!READ_BIT(UART4->ISR, USART_ISR_TXFNF)) {
        }
        WRITE_REG(UART4->TDR, (uint8_t)c);
    }
    EXPECT_EQ(slave_read(fd, 5), "hello");
    EXPECT_EQ(sim_usart_peer_rx_available(SimUart4), 0u);

    /* Program to port; the persona's words and rate changes reach nothing while it is tied. */
    ASSERT_EQ(write(fd, "abc", 3), 3);
    EXPECT_EQ(port_read(UART4, 3), "abc");
    const uint8_t persona = 'x';
    EXPECT_EQ(sim_usart_peer_write(SimUart4, &persona, 1, 100), 0u);
    const SimUartFormat slow = {9600, 8, SimUartParityNone, 2};
    sim_usart_peer_set_format(SimUart4, &slow);
    EXPECT_EQ(sim_usart_peer_format(SimUart4).baud, 115200u);

    /* The program's rate holds for what it writes after setting it: at 38400 the port at 115200
     * reads garbage, at the port's new rate the bytes themselves. */
    slave_rate(fd, B38400);
    ASSERT_EQ(write(fd, "UUUU", 4), 4);
    const std::string garbled = port_read(UART4, 4, 500);
    EXPECT_NE(garbled.substr(0, 4), "UUUU");
    EXPECT_EQ(sim_usart_peer_format(SimUart4).baud, 38400u);
    WRITE_REG(UART4->ICR, USART_ICR_FECF | USART_ICR_NECF | USART_ICR_PECF | USART_ICR_ORECF);
    WRITE_REG(UART4->RQR, USART_RQR_RXFRQ);
    port_on(UART4, SimUart4, 38400);
    ASSERT_EQ(write(fd, "Kermit", 6), 6);
    EXPECT_EQ(port_read(UART4, 6), "Kermit");
    close(fd);
    WRITE_REG(UART4->CR1, 0);
}

} // namespace
