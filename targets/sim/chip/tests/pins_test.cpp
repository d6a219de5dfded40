/* Pins as wires and EXTI lines. */

#include <gtest/gtest.h>

#include <sim_chip.h>
#include <stm32u5xx.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Checks how a simulated pin settles its level, how its edges travel through EXTI to a vector, and
// what pin listeners are told. Tests set pins up through the GPIO registers, while sim_gpio_drive
// plays the circuit outside, with -1 for letting go. An edge on the selected port sets a pending
// bit, the mask decides whether it reaches the vector, and the vector counts it and clears the
// bit. Pin state carries over between tests, so a test that drives a pin from outside releases it
// at the end.
constexpr uint32_t kPortA = 0;

// MODER and PUPDR have two bits per pin and OTYPER one: pin 9 uses bits 18 and 19 in the first two
// and bit 9 in the third. Mode is written first, so the pin passes through mixed settings on the
// way.
void set_mode(GPIO_TypeDef* g, uint32_t pin, uint32_t mode, bool open_drain, uint32_t pull) {
    MODIFY_REG(g->MODER, 3u << (2 * pin), mode << (2 * pin));
    MODIFY_REG(g->OTYPER, 1u << pin, (open_drain ? 1u : 0u) << pin);
    MODIFY_REG(g->PUPDR, 3u << (2 * pin), pull << (2 * pin));
}

struct WireCase {
    const char* name;
    uint32_t mode;
    bool open_drain;
    uint32_t pull;
    // Written for input and analog rows too, where it must have no effect on the wire.
    bool latch;
    int external;
    // The level on the wire, kept apart from what IDR reads: an analog pin on a high wire reads 0,
    // and so does a floating one.
    SimLine line;
    bool idr;
};

TEST(GpioModel, WiresFollowModeLatchPullAndExternalDriver) {
    const WireCase cases[] = {
        {"push-pull high", GPIO_MODE_OUTPUT, false, GPIO_PULL_NONE, true, -1, SimLineHigh, true},
        {"push-pull low over external high",
         GPIO_MODE_OUTPUT,
         false,
         GPIO_PULL_NONE,
         false,
         1,
         SimLineLow,
         false},
        {"open drain low", GPIO_MODE_OUTPUT, true, GPIO_PULL_UP, false, 1, SimLineLow, false},
        {"open drain released, pull-up",
         GPIO_MODE_OUTPUT,
         true,
         GPIO_PULL_UP,
         true,
         -1,
         SimLineHigh,
         true},
        {"open drain released, external low",
         GPIO_MODE_OUTPUT,
         true,
         GPIO_PULL_UP,
         true,
         0,
         SimLineLow,
         false},
        {"open drain released, no pull",
         GPIO_MODE_OUTPUT,
         true,
         GPIO_PULL_NONE,
         true,
         -1,
         SimLineFloating,
         false},
        {"input, pull-down", GPIO_MODE_INPUT, false, GPIO_PULL_DOWN, false, -1, SimLineLow, false},
        {"input, external high over pull-down",
         GPIO_MODE_INPUT,
         false,
         GPIO_PULL_DOWN,
         false,
         1,
         SimLineHigh,
         true},
        {"analog reads 0", GPIO_MODE_ANALOG, false, GPIO_PULL_NONE, false, 1, SimLineHigh, false},
    };
    const uint32_t pin = 9;
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim_gpio_drive(kPortA, pin, c.external);
        set_mode(GPIOA, pin, c.mode, c.open_drain, c.pull);
        // The low half of BSRR sets a pin and the high half clears it: bit 9 or bit 25 for pin 9.
        WRITE_REG(GPIOA->BSRR, c.latch ? (1u << pin) : (1u << (pin + 16)));
        EXPECT_EQ(sim_gpio_line(kPortA, pin), c.line);
        EXPECT_EQ(READ_BIT(GPIOA->IDR, 1u << pin) != 0, c.idr);
    }
    sim_gpio_drive(kPortA, pin, -1);
}

std::atomic<int> exti3_calls{0};

} // namespace

// Counts edges, not runs: a run that finds both flags set adds 2. Writing 1 to a flag clears it.
extern "C" void EXTI3_IRQHandler(void) {
    if (READ_BIT(EXTI->RPR1, 1u << 3)) {
        exti3_calls++;
        WRITE_REG(EXTI->RPR1, 1u << 3);
    }
    if (READ_BIT(EXTI->FPR1, 1u << 3)) {
        exti3_calls++;
        WRITE_REG(EXTI->FPR1, 1u << 3);
    }
}

namespace {

class Exti : public testing::Test {
  protected:
    void SetUp() override {
        exti3_calls = 0;
        /* Line 3 from port A, rising edges. */
        MODIFY_REG(EXTI->EXTICR[0], 0xFFu << 24, kPortA << 24);
        SET_BIT(EXTI->RTSR1, 1u << 3);
        CLEAR_BIT(EXTI->FTSR1, 1u << 3);
        // Drops a rising edge left over from earlier pin activity before the interrupt is enabled,
        // or it would be counted in this test.
        WRITE_REG(EXTI->RPR1, 1u << 3);
        NVIC_EnableIRQ(EXTI3_IRQn);
    }
    void TearDown() override {
        CLEAR_BIT(EXTI->IMR1, 1u << 3);
        NVIC_DisableIRQ(EXTI3_IRQn);
    }
};

TEST_F(Exti, EdgesOfAnOutputReachTheLine) {
    SET_BIT(EXTI->IMR1, 1u << 3);
    set_mode(GPIOA, 3, GPIO_MODE_OUTPUT, false, GPIO_PULL_NONE);
    // Waiting in each round matters, because a second rising edge before the vector ran would
    // merge into the same pending bit. The falling edge is not selected, so each pulse counts
    // once.
    for (int i = 0; i < 3; i++) {
        WRITE_REG(GPIOA->BSRR, 1u << 3);
        WRITE_REG(GPIOA->BSRR, 1u << (3 + 16));
        ASSERT_TRUE(sim_nvic_wait_idle(2000));
    }
    EXPECT_EQ(exti3_calls, 3);
}

TEST_F(Exti, AnEdgeWhileMaskedFiresWhenTheLineIsUnmasked) {
    set_mode(GPIOA, 3, GPIO_MODE_INPUT, false, GPIO_PULL_NONE);
    // Starts the wire low so that the next call makes a true rising edge.
    sim_gpio_drive(kPortA, 3, 0);
    sim_gpio_drive(kPortA, 3, 1);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(exti3_calls, 0);
    // The mask holds back delivery, not detection: the edge stays recorded, and unmasking alone
    // delivers it.
    EXPECT_TRUE(READ_BIT(EXTI->RPR1, 1u << 3));
    SET_BIT(EXTI->IMR1, 1u << 3);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(exti3_calls, 1);
    sim_gpio_drive(kPortA, 3, -1);
}

TEST_F(Exti, AnotherPortsPinDoesNotReachTheLine) {
    SET_BIT(EXTI->IMR1, 1u << 3);
    set_mode(GPIOB, 3, GPIO_MODE_OUTPUT, false, GPIO_PULL_NONE);
    WRITE_REG(GPIOB->BSRR, 1u << 3);
    WRITE_REG(GPIOB->BSRR, 1u << (3 + 16));
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(exti3_calls, 0);
}

struct Seen {
    uint32_t port, pin;
    SimLine line;
    // What the chip itself puts on the pin: 1, 0, or -1 when it drives nothing.
    int mcu;
};
std::mutex seen_mutex;
std::vector<Seen> seen;

void listener(uint32_t port, uint32_t pin, SimLine line, int mcu, uint64_t, void*) {
    std::lock_guard<std::mutex> guard(seen_mutex);
    seen.push_back({port, pin, line, mcu});
}

TEST(GpioModel, ListenersSeeDriveChangesInOrder) {
    set_mode(GPIOC, 7, GPIO_MODE_ANALOG, false, GPIO_PULL_NONE);
    sim_gpio_add_listener(listener, nullptr);
    // Sets the latch while the pin is analog, which changes no drive. The 1 appears only once the
    // mode becomes output; the clear then gives 0 and the return to analog gives -1.
    WRITE_REG(GPIOC->BSRR, 1u << 7);
    set_mode(GPIOC, 7, GPIO_MODE_OUTPUT, false, GPIO_PULL_NONE);
    WRITE_REG(GPIOC->BSRR, 1u << (7 + 16));
    set_mode(GPIOC, 7, GPIO_MODE_ANALOG, false, GPIO_PULL_NONE);
    sim_gpio_remove_listener(listener, nullptr);
    std::vector<int> drives;
    for (const Seen& s : seen) {
        // Other pins may report as well, so only port C, number 2, pin 7 is kept.
        if (s.port == 2 && s.pin == 7)
            drives.push_back(s.mcu);
    }
    EXPECT_EQ(drives, (std::vector<int>{1, 0, -1}));
    EXPECT_STREQ(sim_gpio_mode_name(2, 7), "analog");
}

} // namespace
