/* GPDMA1: memory to memory, a peripheral's request line, runs of bytes to a register, linked
 * lists, flags and interrupts. */

#include <gtest/gtest.h>

#include <sim_chip.h>
#include <stm32u5xx.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

uint32_t addr(const void* p) {
    return (uint32_t)(uintptr_t)p;
}

std::atomic<int> ch3_irqs{0};
std::atomic<uint32_t> ch3_flags{0};

} // namespace

extern "C" void GPDMA1_Channel3_IRQHandler(void) {
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(3);
    ch3_flags |= READ_REG(ch->CSR) & (DMA_CSR_TCF | DMA_CSR_HTF);
    WRITE_REG(ch->CFCR, DMA_CFCR_TCF | DMA_CFCR_HTF);
    ch3_irqs++;
}

namespace {

/* A peripheral with one data register that records what it receives. */
struct FakePeripheralRegs {
    SimReg DR;
};
FakePeripheralRegs fake;

class FakePeripheral : public SimModel {
  public:
    FakePeripheral() {
        sim_bind_registers(&fake, this);
        sim_bus_register(&fake, sizeof(fake));
    }
    uint32_t on_write(SimReg&, uint32_t, uint32_t value) override {
        received.push_back((uint8_t)value);
        return value;
    }
    std::vector<uint8_t> received;
};
FakePeripheral& peripheral = *new FakePeripheral;

constexpr uint32_t kRequest = GPDMA1_REQUEST_USART1_TX;

void channel_clear(DMA_Channel_TypeDef* ch) {
    WRITE_REG(ch->CCR, DMA_CCR_RESET);
    WRITE_REG(ch->CFCR, DMA_CFCR_ALL);
}

TEST(Gpdma, SoftwareRequestCopiesTheBlockAndRaisesHalfAndComplete) {
    static uint8_t src[16], dst[16];
    for (int i = 0; i < 16; i++)
        src[i] = (uint8_t)(0xA0 + i);
    memset(dst, 0, sizeof(dst));
    ch3_irqs = 0;
    ch3_flags = 0;
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(3);
    channel_clear(ch);
    NVIC_EnableIRQ(GPDMA1_Channel3_IRQn);
    WRITE_REG(ch->CTR1, DMA_CTR1_SINC | DMA_CTR1_DINC);
    WRITE_REG(ch->CTR2, DMA_CTR2_SWREQ);
    WRITE_REG(ch->CBR1, sizeof(src));
    WRITE_REG(ch->CSAR, addr(src));
    WRITE_REG(ch->CDAR, addr(dst));
    WRITE_REG(ch->CCR, DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_EN);
    ASSERT_TRUE(sim_gpdma_wait_idle(2000));
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(memcmp(src, dst, sizeof(src)), 0);
    EXPECT_EQ(ch3_flags.load(), DMA_CSR_TCF | DMA_CSR_HTF);
    EXPECT_GE(ch3_irqs.load(), 1);
    EXPECT_TRUE(READ_BIT(ch->CSR, DMA_CSR_IDLEF));
    EXPECT_FALSE(READ_BIT(ch->CCR, DMA_CCR_EN));
    EXPECT_EQ(READ_REG(ch->CBR1) & DMA_CBR1_BNDT, 0u);
    NVIC_DisableIRQ(GPDMA1_Channel3_IRQn);
}

TEST(Gpdma, APeripheralRequestLinePacesTheTransfer) {
    static const uint8_t text[] = {'z', 'o', 'l', 't'};
    peripheral.received.clear();
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(5);
    channel_clear(ch);
    WRITE_REG(ch->CTR1, DMA_CTR1_SINC); /* bytes into a fixed register */
    WRITE_REG(ch->CTR2, kRequest << DMA_CTR2_REQSEL_Pos | DMA_CTR2_DREQ);
    WRITE_REG(ch->CBR1, sizeof(text));
    WRITE_REG(ch->CSAR, addr(text));
    WRITE_REG(ch->CDAR, addr(&fake.DR));
    WRITE_REG(ch->CCR, DMA_CCR_EN);
    ASSERT_TRUE(sim_gpdma_wait_idle(2000));
    EXPECT_TRUE(peripheral.received.empty()) << "nothing moves without the request";
    sim_gpdma_set_request(kRequest, true);
    ASSERT_TRUE(sim_gpdma_wait_idle(2000));
    sim_gpdma_set_request(kRequest, false);
    EXPECT_EQ(peripheral.received, (std::vector<uint8_t>{'z', 'o', 'l', 't'}));
    EXPECT_TRUE(READ_BIT(ch->CSR, DMA_CSR_TCF));
}

TEST(Gpdma, ALinkedListItemLoadsTheNextBlock) {
    static uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, x[4], y[4];
    /* Item: source, destination, block size, no further link. */
    alignas(4) static uint32_t item[4];
    item[0] = 4;
    item[1] = addr(b);
    item[2] = addr(y);
    item[3] = 0;
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(7);
    channel_clear(ch);
    WRITE_REG(ch->CTR1, DMA_CTR1_SINC | DMA_CTR1_DINC);
    WRITE_REG(ch->CTR2, DMA_CTR2_SWREQ);
    WRITE_REG(ch->CBR1, 4);
    WRITE_REG(ch->CSAR, addr(a));
    WRITE_REG(ch->CDAR, addr(x));
    WRITE_REG(ch->CLBAR, addr(item) & DMA_CLBAR_LBA);
    WRITE_REG(
        ch->CLLR,
        (addr(item) & DMA_CLLR_LA) | DMA_CLLR_UB1 | DMA_CLLR_USA | DMA_CLLR_UDA | DMA_CLLR_ULL
    );
    WRITE_REG(ch->CCR, DMA_CCR_EN);
    ASSERT_TRUE(sim_gpdma_wait_idle(2000));
    EXPECT_EQ(memcmp(a, x, 4), 0);
    EXPECT_EQ(memcmp(b, y, 4), 0);
    EXPECT_EQ(READ_REG(ch->CLLR), 0u);
    EXPECT_TRUE(READ_BIT(ch->CSR, DMA_CSR_IDLEF));
}

/* A peripheral that takes the bytes a channel feeds it as runs (the LED stream's model does),
 * and records each item, the count the channel said it had left, and the length of each run.
 * `on_item` runs after each item, on the engine's thread under the model's lock. */
struct RunPeripheralRegs {
    SimReg DR;
};
RunPeripheralRegs run_regs;

class RunPeripheral : public SimModel {
  public:
    RunPeripheral() {
        sim_bind_registers(&run_regs, this);
        sim_bus_register(&run_regs, sizeof(run_regs));
    }
    size_t write_run(SimReg&, const uint8_t* values, size_t count, const SimRunGate& gate) override {
        std::lock_guard<std::recursive_mutex> guard(lock());
        size_t done = 0;
        for (; done < count; done++) {
            if (done > 0 && !gate.go_on(done))
                break;
            lefts.push_back(gate.left_before(done));
            received.push_back(values[done]);
            if (on_item)
                on_item(received.size());
        }
        runs.push_back(done);
        return done;
    }
    void clear() {
        std::lock_guard<std::recursive_mutex> guard(lock());
        received.clear();
        lefts.clear();
        runs.clear();
        on_item = nullptr;
    }
    std::vector<uint8_t> received;
    std::vector<uint32_t> lefts;
    std::vector<size_t> runs;
    std::function<void(size_t)> on_item;
};
RunPeripheral& run_peripheral = *new RunPeripheral;

constexpr uint32_t kRunRequest = 100; /* a request line no chip model drives */

/* Channel `n` fed `size` bytes of `src` to the run peripheral on kRunRequest. */
DMA_Channel_TypeDef* run_feed(uint32_t n, const uint8_t* src, uint32_t size, uint32_t priority) {
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(n);
    channel_clear(ch);
    WRITE_REG(ch->CTR1, DMA_CTR1_SINC);
    WRITE_REG(ch->CTR2, kRunRequest << DMA_CTR2_REQSEL_Pos | DMA_CTR2_DREQ);
    WRITE_REG(ch->CBR1, size);
    WRITE_REG(ch->CSAR, addr(src));
    WRITE_REG(ch->CDAR, addr(&run_regs.DR));
    WRITE_REG(ch->CCR, DMA_CCR_EN | priority);
    return ch;
}

TEST(Gpdma, BytesToAPeripheralRegisterGoAsRunsOfATurn) {
    static uint8_t src[80];
    for (uint32_t i = 0; i < sizeof(src); i++)
        src[i] = (uint8_t)(i * 7);
    run_peripheral.clear();
    DMA_Channel_TypeDef* ch = run_feed(6, src, sizeof(src), 0);
    sim_gpdma_set_request(kRunRequest, true);
    ASSERT_TRUE(sim_gpdma_wait_idle(2000));
    sim_gpdma_set_request(kRunRequest, false);
    EXPECT_EQ(run_peripheral.received, std::vector<uint8_t>(src, src + sizeof(src)));
    EXPECT_EQ(run_peripheral.runs, (std::vector<size_t>{32, 32, 16}));
    ASSERT_EQ(run_peripheral.lefts.size(), sizeof(src));
    for (uint32_t i = 0; i < sizeof(src); i++)
        EXPECT_EQ(run_peripheral.lefts[i], sizeof(src) - i) << "item " << i;
    EXPECT_EQ(READ_REG(ch->CBR1) & DMA_CBR1_BNDT, 0u);
    EXPECT_EQ(READ_REG(ch->CSAR), addr(src) + sizeof(src));
    EXPECT_EQ(READ_REG(ch->CSR) & (DMA_CSR_TCF | DMA_CSR_HTF), DMA_CSR_TCF | DMA_CSR_HTF);
}

/* A channel that goes before the running one (high priority, lower number) and raises its
 * request in the middle of a run ends it after the byte under way; the run goes on after. */
TEST(Gpdma, AChannelThatGoesBeforeEndsARunAfterTheByteUnderWay) {
    static uint8_t src[20];
    static const uint8_t row = 0xE5;
    for (uint32_t i = 0; i < sizeof(src); i++)
        src[i] = (uint8_t)(0x40 + i);
    run_peripheral.clear();
    peripheral.received.clear();
    DMA_Channel_TypeDef* before = GPDMA1_Channel(2);
    channel_clear(before);
    WRITE_REG(before->CTR1, DMA_CTR1_SINC);
    WRITE_REG(before->CTR2, kRequest << DMA_CTR2_REQSEL_Pos | DMA_CTR2_DREQ);
    WRITE_REG(before->CBR1, 1);
    WRITE_REG(before->CSAR, addr(&row));
    WRITE_REG(before->CDAR, addr(&fake.DR));
    WRITE_REG(before->CCR, DMA_CCR_EN | DMA_CCR_PRIO);
    size_t other_bytes_at_item_6 = 99;
    {
        std::lock_guard<std::recursive_mutex> guard(run_peripheral.lock());
        run_peripheral.on_item = [&](size_t n) {
            if (n == 5)
                sim_gpdma_set_request(kRequest, true);
            if (n == 6)
                other_bytes_at_item_6 = peripheral.received.size();
        };
    }
    run_feed(9, src, sizeof(src), DMA_CCR_PRIO);
    sim_gpdma_set_request(kRunRequest, true);
    ASSERT_TRUE(sim_gpdma_wait_idle(2000));
    sim_gpdma_set_request(kRunRequest, false);
    sim_gpdma_set_request(kRequest, false);
    EXPECT_EQ(run_peripheral.received, std::vector<uint8_t>(src, src + sizeof(src)));
    ASSERT_FALSE(run_peripheral.runs.empty());
    EXPECT_EQ(run_peripheral.runs[0], 5u);
    EXPECT_EQ(other_bytes_at_item_6, 1u) << "the waiting channel's byte did not go between";
    EXPECT_EQ(peripheral.received, std::vector<uint8_t>{row});
    run_peripheral.clear();
}

/* A reset of the channel while its run is under way leaves the channel reset: nothing of the
 * run is counted into its registers afterwards. */
TEST(Gpdma, AChannelResetDuringARunStaysReset) {
    static uint8_t src[20];
    run_peripheral.clear();
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(4);
    {
        std::lock_guard<std::recursive_mutex> guard(run_peripheral.lock());
        run_peripheral.on_item = [ch](size_t n) {
            if (n == 3)
                WRITE_REG(ch->CCR, DMA_CCR_RESET);
        };
    }
    run_feed(4, src, sizeof(src), 0);
    sim_gpdma_set_request(kRunRequest, true);
    ASSERT_TRUE(sim_gpdma_wait_idle(2000));
    sim_gpdma_set_request(kRunRequest, false);
    EXPECT_EQ(run_peripheral.received.size(), 3u);
    EXPECT_EQ(READ_REG(ch->CBR1), 0u);
    EXPECT_EQ(READ_REG(ch->CSAR), 0u);
    EXPECT_FALSE(READ_BIT(ch->CCR, DMA_CCR_EN));
    EXPECT_FALSE(READ_BIT(ch->CSR, DMA_CSR_TCF));
    run_peripheral.clear();
}

/* Channel 0 copies one byte over and over for ever (its block reloaded by a link that loads
 * nothing: a circular list), with `copy_priority` in its CCR; channel 9 feeds `text` to the
 * peripheral on its request. True when the feed completed within 10 s while the copy ran on;
 * both channels are stopped after. */
bool feed_completes_beside_an_endless_copy(uint32_t copy_priority, const std::vector<uint8_t>& text) {
    /* The engine takes 32-bit bus addresses: what it moves lives in the program's static data,
     * not on a host heap that may lie above 4 GiB. */
    static uint8_t one_src = 0x5A, one_dst;
    static uint8_t feed_src[16];
    if (text.size() > sizeof(feed_src)) {
        ADD_FAILURE() << "feed text longer than its buffer";
        return false;
    }
    memcpy(feed_src, text.data(), text.size());
    peripheral.received.clear();
    one_dst = 0;
    DMA_Channel_TypeDef* copy = GPDMA1_Channel(0);
    DMA_Channel_TypeDef* feed = GPDMA1_Channel(9);
    channel_clear(copy);
    channel_clear(feed);
    WRITE_REG(copy->CTR1, 0);
    WRITE_REG(copy->CTR2, DMA_CTR2_SWREQ);
    WRITE_REG(copy->CBR1, 64);
    WRITE_REG(copy->CSAR, addr(&one_src));
    WRITE_REG(copy->CDAR, addr(&one_dst));
    WRITE_REG(copy->CLBAR, 0);
    WRITE_REG(copy->CLLR, 4);
    WRITE_REG(feed->CTR1, DMA_CTR1_SINC);
    WRITE_REG(feed->CTR2, kRequest << DMA_CTR2_REQSEL_Pos | DMA_CTR2_DREQ);
    WRITE_REG(feed->CBR1, text.size());
    WRITE_REG(feed->CSAR, addr(feed_src));
    WRITE_REG(feed->CDAR, addr(&fake.DR));
    WRITE_REG(feed->CCR, DMA_CCR_EN);
    WRITE_REG(copy->CCR, DMA_CCR_EN | copy_priority);
    sim_gpdma_set_request(kRequest, true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!READ_BIT(feed->CSR, DMA_CSR_TCF) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool completed = READ_BIT(feed->CSR, DMA_CSR_TCF);
    EXPECT_TRUE(READ_BIT(copy->CCR, DMA_CCR_EN)) << "the copy ended";
    EXPECT_FALSE(sim_gpdma_request_has_work(kRequest));
    channel_clear(copy);
    EXPECT_TRUE(sim_gpdma_wait_idle(5000));
    sim_gpdma_set_request(kRequest, false);
    EXPECT_EQ(peripheral.received, text);
    EXPECT_EQ(one_dst, 0x5A);
    return completed;
}

/* A channel that always has a request (a long memory copy) does not hold back a higher-numbered
 * one of the same priority: the engine serves them in turn. Served lowest number first, the
 * copy would hold the engine for good. */
TEST(Gpdma, ChannelsOfOnePriorityTakeTurns) {
    EXPECT_TRUE(feed_completes_beside_an_endless_copy(0, {'t', 'u', 'r', 'n'}))
        << "the fed channel waited behind the copy";
}

/* A high-priority channel that never ends (the display's streams on a host too slow for them)
 * still lets a waiting low-priority one through, and goes on after it. */
TEST(Gpdma, AnEndlessHighPriorityCopyLetsAWaitingLowOneThrough) {
    EXPECT_TRUE(feed_completes_beside_an_endless_copy(DMA_CCR_PRIO, {'s', 'h', 'a', 'r', 'e'}))
        << "the low channel starved behind the copy";
}

} // namespace
