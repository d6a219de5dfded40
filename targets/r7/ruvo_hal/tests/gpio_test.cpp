/* Pins, EXTI callbacks, the co-processor reset waveform and the front display's power line. */

#include "hal_test.h"

#include <ruvo_hal_bus.h>
#include <ruvo_hal_display_power.h>
#include <ruvo_hal_gpio.h>
#include <ruvo_hal_power.h>
#include <ruvo_hal_resources.h>

#include <sim_chip.h>
#include <stm32u5xx.h>

#include <atomic>
#include <mutex>
#include <vector>

using hal_test::crashes;

namespace {

const GpioPin pa5 = {GPIOA, 1 << 5};
const GpioPin pa6 = {GPIOA, 1 << 6};
const GpioPin pc5 = {GPIOC, 1 << 5};
const GpioPin pc6 = {GPIOC, 1 << 6};
const GpioPin pd9 = {GPIOD, 1 << 9};

uint32_t exti_source(uint32_t line) {
    return (EXTI->EXTICR[line / 4] >> (8 * (line % 4))) & 0xFFu;
}

// Atomic because the callback increments it from interrupt context while the test body reads it.
std::atomic<int> calls{0};
void count(void*) {
    calls++;
}

class Gpio : public testing::Test {
  protected:
    void SetUp() override {
        ruvo_hal_resources_init_early();
        calls = 0;
    }
    void TearDown() override {
        // The callback goes first, so that neither the mode change nor letting go of the line can
        // still count an edge. Driving -1 releases the outside drive; a level left behind would
        // override the pulls that a later test reads. Pins without a callback are passed too, so
        // removal has to accept them.
        for (const GpioPin* pin : {&pa5, &pa6, &pc5, &pc6, &pd9}) {
            ruvo_hal_gpio_remove_int_callback(pin);
            ruvo_hal_gpio_init_simple(pin, GpioModeAnalog);
            sim_gpio_drive((uint32_t)(pin->port - GPIOA), ruvo_hal_gpio_get_pin_num(pin), -1);
        }
    }
};

TEST_F(Gpio, TheFirstStageClocksThePortsAndEnablesThePinInterrupts) {
    // Compares against the full mask, because a plain truth test would pass with just one of the
    // ten bits set.
    EXPECT_EQ(READ_BIT(RCC->AHB2ENR1, 0x3FFu), 0x3FFu);
    for (int32_t irqn = EXTI0_IRQn; irqn <= EXTI15_IRQn; irqn++) {
        EXPECT_TRUE(NVIC_GetEnableIRQ(irqn));
        // Level 10 is what RuvoHalInterruptPriorityNormal, 0 on the layer's own scale, maps to.
        EXPECT_EQ(NVIC_GetPriority(irqn), 10u);
    }
}

TEST_F(Gpio, ALineMovesToTheLastInterruptPortAndAnOutputElsewhereLeavesIt) {
    ruvo_hal_gpio_init(&pa6, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    // Adding the callback is what unmasks the line; setting the mode alone leaves it masked.
    ruvo_hal_gpio_add_int_callback(&pa6, count, nullptr);
    EXPECT_EQ(exti_source(6), 0u);
    EXPECT_TRUE(READ_BIT(EXTI->IMR1, 1u << 6));

    ruvo_hal_gpio_init(&pc6, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    EXPECT_EQ(exti_source(6), 2u);
    EXPECT_TRUE(READ_BIT(EXTI->FTSR1, 1u << 6));
    EXPECT_FALSE(READ_BIT(EXTI->RTSR1, 1u << 6)) << "port A's trigger does not carry over";

    ruvo_hal_gpio_init(&pa6, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);
    EXPECT_EQ(exti_source(6), 2u);
    EXPECT_TRUE(READ_BIT(EXTI->IMR1, 1u << 6)) << "port C keeps the line";
    EXPECT_TRUE(READ_BIT(EXTI->FTSR1, 1u << 6));

    ruvo_hal_gpio_init(&pc6, GpioModeInput, GpioPullNo, GpioSpeedLow);
    EXPECT_FALSE(READ_BIT(EXTI->IMR1, 1u << 6)) << "the owner's own release";
    EXPECT_FALSE(READ_BIT(EXTI->FTSR1, 1u << 6));
}

TEST_F(Gpio, OneCallbackPerLineNumber) {
    ruvo_hal_gpio_init(&pc5, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    ruvo_hal_gpio_add_int_callback(&pc5, count, nullptr);
    // Callbacks are kept per line number, so pa5 collides with the callback already added for pc5.
    // Once that is removed, the same call succeeds below.
    EXPECT_EXIT(
        ruvo_hal_gpio_add_int_callback(&pa5, count, nullptr), crashes(), "ruvo_check failed"
    );
    ruvo_hal_gpio_remove_int_callback(&pc5);
    ruvo_hal_gpio_init(&pa5, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    ruvo_hal_gpio_add_int_callback(&pa5, count, nullptr);
    EXPECT_EXIT(
        ruvo_hal_gpio_add_int_callback(nullptr, count, nullptr), crashes(), "ruvo_check failed"
    );
}

TEST_F(Gpio, ConfigurationArgumentsAreChecked) {
    ruvo_hal_gpio_init(&pd9, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh);
    ruvo_hal_gpio_init(&pd9, GpioModeOutputPushPull, GpioPullNo, (GpioSpeed)4);
    // Speeds are two-bit fields, so pin 9 sits at bits 18 and 19. High reads back as 2, and 4 does
    // not fit the field; the second call must leave the 2 in place.
    EXPECT_EQ((READ_REG(GPIOD->OSPEEDR) >> 18) & 3u, 2u) << "speed 4 leaves the speed";

    // Bits 8 and 9 together: a pin descriptor must name exactly one pin.
    const GpioPin two_bits = {GPIOD, 0x0300};
    const GpioPin no_port = {nullptr, 1};
    EXPECT_EXIT(
        ruvo_hal_gpio_init_simple(&two_bits, GpioModeInput), crashes(), "\\] Invalid argument"
    );
    EXPECT_EXIT(
        ruvo_hal_gpio_init_simple(&no_port, GpioModeInput), crashes(), "\\] Invalid argument"
    );
    EXPECT_EXIT(ruvo_hal_gpio_init_simple(&pd9, (GpioMode)12), crashes(), "Incorrect GpioMode");
    EXPECT_EXIT(
        ruvo_hal_gpio_init(&pd9, GpioModeInput, (GpioPull)3, GpioSpeedLow),
        crashes(),
        "Incorrect GpioPull"
    );
    // An alternate function needs its function number, which only ruvo_hal_gpio_init_ex takes; the
    // shorter call refuses the mode.
    EXPECT_EXIT(
        ruvo_hal_gpio_init(&pd9, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow),
        crashes(),
        "ruvo_check failed"
    );
}

TEST_F(Gpio, PullsAndAlternateFunctionsReachTheirRegisters) {
    ruvo_hal_gpio_init_ex(
        &pd9, GpioModeAltFunctionOpenDrain, GpioPullUp, GpioSpeedMedium, GpioAltFn12SDMMC1
    );
    // AFR[1] covers pins 8 to 15 with four bits each, so pin 9 is at bits 4 to 7.
    EXPECT_EQ((READ_REG(GPIOD->AFR[1]) >> 4) & 0xFu, 12u);
    EXPECT_EQ((READ_REG(GPIOD->MODER) >> 18) & 3u, GPIO_MODE_AF);
    EXPECT_TRUE(READ_BIT(GPIOD->OTYPER, 1u << 9));
    // The pulls are looked up in the power controller's registers, one pair per port, where index
    // 3 is port D. Changing direction must clear the opposite bit, as the next configuration
    // shows.
    EXPECT_TRUE(READ_BIT(PWR->PUCR[3], 1u << 9));
    EXPECT_FALSE(READ_BIT(PWR->PDCR[3], 1u << 9));
    ruvo_hal_gpio_init(&pd9, GpioModeInput, GpioPullDown, GpioSpeedLow);
    EXPECT_FALSE(READ_BIT(PWR->PUCR[3], 1u << 9));
    EXPECT_TRUE(READ_BIT(PWR->PDCR[3], 1u << 9));
    // Nothing drives the pin here, so the pull alone decides the level that is read.
    EXPECT_FALSE(ruvo_hal_gpio_read(&pd9));
    ruvo_hal_gpio_init(&pd9, GpioModeInput, GpioPullUp, GpioSpeedLow);
    EXPECT_TRUE(ruvo_hal_gpio_read(&pd9));
}

struct PinNumberCase {
    uint16_t mask;
    uint8_t number;
};

TEST(GpioPinNumber, LowestSetBit) {
    // An empty mask gives 16, one past the last pin, so callers can tell it from a real pin
    // number.
    const PinNumberCase cases[] = {{0x0001, 0}, {0x0020, 5}, {0x8000, 15}, {0x0000, 16}};
    for (const PinNumberCase& c : cases) {
        const GpioPin pin = {GPIOA, c.mask};
        EXPECT_EQ(ruvo_hal_gpio_get_pin_num(&pin), c.number) << c.mask;
    }
}

struct TriggerCase {
    GpioMode mode;
    int on_rise;
    int on_fall;
};

TEST_F(Gpio, TriggerModesCountTheirEdges) {
    const TriggerCase cases[] = {
        {GpioModeInterruptRise, 1, 0},
        {GpioModeInterruptFall, 0, 1},
        {GpioModeInterruptRiseFall, 1, 1}};
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE((int)c.mode);
        // The line must be low before the trigger is armed, so that the next drive is a true
        // rising edge.
        sim_gpio_drive(3, 9, 0);
        ruvo_hal_gpio_init(&pd9, c.mode, GpioPullNo, GpioSpeedLow);
        ruvo_hal_gpio_add_int_callback(&pd9, count, nullptr);
        calls = 0;
        sim_gpio_drive(3, 9, 1);
        ASSERT_TRUE(sim_nvic_wait_idle(2000));
        EXPECT_EQ(calls, c.on_rise);
        sim_gpio_drive(3, 9, 0);
        ASSERT_TRUE(sim_nvic_wait_idle(2000));
        // The count runs on from the rise: for both edges it is 1 + 1 = 2, for falling only 0 + 1
        // = 1.
        EXPECT_EQ(calls, c.on_rise + c.on_fall);
        ruvo_hal_gpio_remove_int_callback(&pd9);
    }
}

TEST_F(Gpio, BothEdgesPendingCallTwiceAndDisablingDropsPendingEdges) {
    sim_gpio_drive(3, 9, 0);
    ruvo_hal_gpio_init(&pd9, GpioModeInterruptRiseFall, GpioPullNo, GpioSpeedLow);
    /* Masked until the callback is added: both edges wait in their pending flags. */
    sim_gpio_drive(3, 9, 1);
    sim_gpio_drive(3, 9, 0);
    ruvo_hal_gpio_add_int_callback(&pd9, count, nullptr);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(calls, 2);

    ruvo_hal_gpio_disable_int_callback(&pd9);
    sim_gpio_drive(3, 9, 1);
    // The rise came in while the callback was disabled and is still pending. Disabling again
    // discards it, so enabling delivers nothing and the count stays at 2. The fall after that is
    // counted, which shows that the line works again.
    ruvo_hal_gpio_disable_int_callback(&pd9);
    ruvo_hal_gpio_enable_int_callback(&pd9);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(calls, 2);
    sim_gpio_drive(3, 9, 0);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(calls, 3);
}

TEST_F(Gpio, WriteDrivesThroughTheSetResetRegister) {
    ruvo_hal_gpio_init_simple(&pd9, GpioModeOutputPushPull);
    ruvo_hal_gpio_write(&pd9, true);
    EXPECT_EQ(sim_gpio_line(3, 9), SimLineHigh);
    EXPECT_TRUE(ruvo_hal_gpio_read(&pd9));
    ruvo_hal_gpio_write(&pd9, false);
    EXPECT_EQ(sim_gpio_line(3, 9), SimLineLow);
    EXPECT_FALSE(ruvo_hal_gpio_read(&pd9));
}

/* ---- the co-processor's reset lines as the co-processor sees them ---- */

struct Step {
    uint32_t port, pin;
    int drive;
    uint64_t time_ns;
};
// Guards steps while the listener is attached. lines_of and the clears do not take it, so they
// belong before the listener is added or after it is removed.
std::mutex steps_mutex;
std::vector<Step> steps;

void capture(uint32_t port, uint32_t pin, SimLine, int drive, uint64_t time_ns, void*) {
    std::lock_guard<std::mutex> guard(steps_mutex);
    steps.push_back({port, pin, drive, time_ns});
}

// Keeps the order of recording, so index i in the result is the i-th change of that one line. A
// drive of -1 means that the pin was let go.
std::vector<Step> lines_of(uint32_t port, uint32_t pin) {
    std::vector<Step> out;
    for (const Step& s : steps) {
        if (s.port == port && s.pin == pin)
            out.push_back(s);
    }
    return out;
}

std::vector<int> drives(const std::vector<Step>& seq) {
    std::vector<int> out;
    for (const Step& s : seq)
        out.push_back(s.drive);
    return out;
}

constexpr uint64_t kMs = 1000000;

TEST_F(Gpio, CoProcessorResetIntoItsBootloader) {
    steps.clear();
    sim_gpio_add_listener(capture, nullptr);
    ruvo_hal_power_reset_917(true);
    sim_gpio_remove_listener(capture, nullptr);
    const auto rst = lines_of(0, 4); /* PA4 */
    const auto swo = lines_of(2, 7); /* PC7 */
    ASSERT_EQ(drives(rst), (std::vector<int>{1, 0, 1, -1}));
    ASSERT_EQ(drives(swo), (std::vector<int>{1, 0, -1}));
    // The sequences line up as rst = high, low, high, released and swo = high, low, released. So
    // rst[1] to rst[2] is the reset pulse, and swo[2] is the moment boot select is let go.
    EXPECT_LT(swo[1].time_ns, rst[1].time_ns) << "boot select low before reset";
    EXPECT_GE(rst[2].time_ns - rst[1].time_ns, 20 * kMs);
    EXPECT_GE(swo[2].time_ns - rst[2].time_ns, 150 * kMs) << "held low after the reset ends";
    EXPECT_STREQ(sim_gpio_mode_name(0, 4), "analog");
    EXPECT_STREQ(sim_gpio_mode_name(2, 7), "analog");
}

TEST_F(Gpio, CoProcessorNormalReset) {
    steps.clear();
    sim_gpio_add_listener(capture, nullptr);
    ruvo_hal_power_reset_917(false);
    sim_gpio_remove_listener(capture, nullptr);
    const auto rst = lines_of(0, 4);
    const auto swo = lines_of(2, 7);
    ASSERT_EQ(drives(rst), (std::vector<int>{1, 0, 1, -1}));
    // Boot select is not pulled low at all here, which is the difference from the bootloader entry
    // above.
    ASSERT_EQ(drives(swo), (std::vector<int>{1, -1}));
    EXPECT_GE(rst[2].time_ns - rst[1].time_ns, 20 * kMs);
    EXPECT_LT(rst[2].time_ns - rst[1].time_ns, 150 * kMs);
    // Boot select may be let go together with the reset line but not before it.
    EXPECT_GE(swo[1].time_ns, rst[3].time_ns);
}

TEST_F(Gpio, FrontDisplayPowerLine) {
    ruvo_hal_display_power_pin_init();
    EXPECT_FALSE(ruvo_hal_display_power_pin_read()) << "latch low after reset: driven low";
    /* Setting the pin up drove the line low, which the line latched; drop that edge. */
    ruvo_hal_display_power_pin_interrupt_disable();
    ruvo_hal_display_power_pin_attach_callback(count, nullptr);
    ruvo_hal_display_power_enable();
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_TRUE(ruvo_hal_display_power_pin_read());
    EXPECT_EQ(calls, 1) << "the edge reaches the line in output mode";
    /* The switch pulls the line low by itself. */
    sim_gpio_drive(1, 12, 0);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_FALSE(ruvo_hal_display_power_pin_read());
    EXPECT_EQ(calls, 2);
    // Letting go lets the output, still set high, raise the line again, and this edge brings the
    // count to 3. The interrupt is then disabled before the power goes off, so the final fall is
    // not counted.
    sim_gpio_drive(1, 12, -1);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    ruvo_hal_display_power_pin_interrupt_disable();
    ruvo_hal_display_power_disable();
    EXPECT_FALSE(ruvo_hal_display_power_pin_read());
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(calls, 3);
    // TearDown handles only the five pins declared at the top, so this one has to be cleaned up
    // here.
    ruvo_hal_gpio_remove_int_callback(&gpio_front_display_power_en);
}

} // namespace
