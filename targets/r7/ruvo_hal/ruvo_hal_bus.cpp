/*
 * Switches peripheral clocks and resets through the RCC registers. A bus identifier gives two
 * things: its bit mask from the table, and its enable/reset register pair from its position in the
 * enum. The early functions write whole APB registers, while enable, reset and disable touch one
 * mask inside a critical section. APB peripherals follow a strict state rule, off and in reset or
 * on and out of reset, and a call that finds the wrong state fails a check. AHB peripherals are
 * not checked, so repeated enables of them pass.
 */
#include "ruvo_hal_bus.h"

#include <check.h>
#include <kernel.h>

#include <stm32u5xx.h>

#define BIT(n) (1UL << (n))

// Indexed by RuvoHalBus, so the entries must follow the enum's order. A zero mask makes enable,
// reset and disable return without touching a register; this applies to the AHB and APB2 group
// markers, PKA and OTFDEC1. OTG_HS and USBHS share bit 14, so disabling one also stops the other.
const uint32_t ruvo_hal_bus[RuvoHalBusMAX] = {
    /* AHB1: AHB1ENR */
    [RuvoHalBusAHB1_GRP1] = 0,
    [RuvoHalBusGPDMA1] = BIT(0),
    [RuvoHalBusCORDIC] = BIT(1),
    [RuvoHalBusFMAC] = BIT(2),
    [RuvoHalBusMDF1] = BIT(3),
    [RuvoHalBusFLASH] = BIT(8),
    [RuvoHalBusCRC] = BIT(12),
    [RuvoHalBusTSC] = BIT(16),
    [RuvoHalBusRAMCFG] = BIT(17),
    [RuvoHalBusDMA2D] = BIT(18),
    [RuvoHalBusGTZC1] = BIT(24),
    [RuvoHalBusBKPSRAM] = BIT(28),
    [RuvoHalBusICACHE1] = BIT(29),
    [RuvoHalBusDCACHE1] = BIT(30),
    [RuvoHalBusSRAM1] = BIT(31),
    /* AHB2, first register: AHB2ENR1 */
    [RuvoHalBusAHB2_GRP1] = 0,
    [RuvoHalBusGPIOA] = BIT(0),
    [RuvoHalBusGPIOB] = BIT(1),
    [RuvoHalBusGPIOC] = BIT(2),
    [RuvoHalBusGPIOD] = BIT(3),
    [RuvoHalBusGPIOE] = BIT(4),
    [RuvoHalBusGPIOF] = BIT(5),
    [RuvoHalBusGPIOG] = BIT(6),
    [RuvoHalBusGPIOH] = BIT(7),
    [RuvoHalBusGPIOI] = BIT(8),
    [RuvoHalBusGPIOJ] = BIT(9),
    [RuvoHalBusADC12] = BIT(10),
    [RuvoHalBusDCMI_PSSI] = BIT(12),
    [RuvoHalBusOTG_HS] = BIT(14),
    [RuvoHalBusUSBHS] = BIT(14),
    [RuvoHalBusUSBPHY] = BIT(15),
    [RuvoHalBusRNG] = BIT(18),
    [RuvoHalBusPKA] = 0,
    [RuvoHalBusOCTOSPIM] = BIT(21),
    [RuvoHalBusOTFDEC1] = 0,
    [RuvoHalBusSDMMC1] = BIT(27),
    [RuvoHalBusSDMMC2] = BIT(28),
    [RuvoHalBusSRAM2] = BIT(30),
    [RuvoHalBusSRAM3] = BIT(31),
    /* AHB3: AHB3ENR */
    [RuvoHalBusAHB3_GRP1] = 0,
    [RuvoHalBusLPGPIO1] = BIT(0),
    [RuvoHalBusPWR] = BIT(2),
    [RuvoHalBusADC4] = BIT(5),
    [RuvoHalBusDAC1] = BIT(6),
    [RuvoHalBusLPDMA1] = BIT(9),
    [RuvoHalBusADF1] = BIT(10),
    [RuvoHalBusGTZC2] = BIT(12),
    [RuvoHalBusSRAM4] = BIT(31),
    /* AHB2, second register: AHB2ENR2 */
    [RuvoHalBusAHB2_GRP2] = 0,
    [RuvoHalBusFSMC] = BIT(0),
    [RuvoHalBusOCTOSPI1] = BIT(4),
    [RuvoHalBusOCTOSPI2] = BIT(8),
    [RuvoHalBusHSPI1] = BIT(12),
    [RuvoHalBusSRAM5] = BIT(31),
    /* APB1, first register: APB1ENR1 */
    [RuvoHalBusAPB1_GRP1] = 0xFFFFFFFFUL,
    [RuvoHalBusTIM2] = BIT(0),
    [RuvoHalBusTIM3] = BIT(1),
    [RuvoHalBusTIM4] = BIT(2),
    [RuvoHalBusTIM5] = BIT(3),
    [RuvoHalBusTIM6] = BIT(4),
    [RuvoHalBusTIM7] = BIT(5),
    [RuvoHalBusWWDG] = BIT(11),
    [RuvoHalBusSPI2] = BIT(14),
    [RuvoHalBusUSART2] = BIT(17),
    [RuvoHalBusUSART3] = BIT(18),
    [RuvoHalBusUART4] = BIT(19),
    [RuvoHalBusUART5] = BIT(20),
    [RuvoHalBusI2C1] = BIT(21),
    [RuvoHalBusI2C2] = BIT(22),
    [RuvoHalBusCRS] = BIT(24),
    [RuvoHalBusUSART6] = BIT(25),
    /* APB1, second register: APB1ENR2 */
    [RuvoHalBusAPB1_GRP2] = 0xFFFFFFFFUL,
    [RuvoHalBusI2C4] = BIT(1),
    [RuvoHalBusLPTIM2] = BIT(5),
    [RuvoHalBusFDCAN1] = BIT(9),
    [RuvoHalBusUCPD1] = BIT(23),
    [RuvoHalBusI2C5] = BIT(24),
    [RuvoHalBusI2C6] = BIT(25),
    /* APB2: APB2ENR */
    [RuvoHalBusAPB2_GRP1] = 0,
    [RuvoHalBusTIM1] = BIT(11),
    [RuvoHalBusSPI1] = BIT(12),
    [RuvoHalBusTIM8] = BIT(13),
    [RuvoHalBusUSART1] = BIT(14),
    [RuvoHalBusTIM15] = BIT(16),
    [RuvoHalBusTIM16] = BIT(17),
    [RuvoHalBusTIM17] = BIT(18),
    [RuvoHalBusSAI1] = BIT(21),
    [RuvoHalBusSAI2] = BIT(22),
    /* APB3: APB3ENR */
    [RuvoHalBusAPB3_GRP1] = 0xFFFFFFFFUL,
    [RuvoHalBusSYSCFG] = BIT(1),
    [RuvoHalBusSPI3] = BIT(5),
    [RuvoHalBusLPUART1] = BIT(6),
    [RuvoHalBusI2C3] = BIT(7),
    [RuvoHalBusLPTIM1] = BIT(11),
    [RuvoHalBusLPTIM3] = BIT(12),
    [RuvoHalBusLPTIM4] = BIT(13),
    [RuvoHalBusOPAMP] = BIT(14),
    [RuvoHalBusCOMP] = BIT(15),
    [RuvoHalBusVREF] = BIT(20),
    [RuvoHalBusRTCAPB] = BIT(21),
};

// Both registers use the same bit positions, so one mask serves the pair.
typedef struct {
    reg32_t* enable;
    reg32_t* reset;
} BusRegisters;

// Finds the group by comparing with the first identifier of the next one, so the tests must stay
// in ascending enum order. That order puts AHB3 (39) before the second AHB2 register (48). For
// example, GPIOC is 18, which is not below 15 but is below 39, so it gets AHB2ENR1; SPI3 is 90 and
// falls through to APB3ENR.
static BusRegisters bus_registers(RuvoHalBus bus) {
    if (bus < RuvoHalBusAHB2_GRP1)
        return {&RCC->AHB1ENR, &RCC->AHB1RSTR};
    if (bus < RuvoHalBusAHB3_GRP1)
        return {&RCC->AHB2ENR1, &RCC->AHB2RSTR1};
    if (bus < RuvoHalBusAHB2_GRP2)
        return {&RCC->AHB3ENR, &RCC->AHB3RSTR};
    if (bus < RuvoHalBusAPB1_GRP1)
        return {&RCC->AHB2ENR2, &RCC->AHB2RSTR2};
    if (bus < RuvoHalBusAPB1_GRP2)
        return {&RCC->APB1ENR1, &RCC->APB1RSTR1};
    if (bus < RuvoHalBusAPB2_GRP1)
        return {&RCC->APB1ENR2, &RCC->APB1RSTR2};
    if (bus < RuvoHalBusAPB3_GRP1)
        return {&RCC->APB2ENR, &RCC->APB2RSTR};
    return {&RCC->APB3ENR, &RCC->APB3RSTR};
}

// Relies on the APB groups being last in the enum; an AHB group added after them would wrongly
// fall under the APB state check.
static bool bus_is_apb(RuvoHalBus bus) {
    return bus >= RuvoHalBusAPB1_GRP1;
}

/* Every APB register pair in turn: `first` of the pair (reset or enable) to all ones, then the
 * other to zero. */
static void apb_registers_write(bool reset_first) {
    // The group markers serve only to look up the registers here; their masks are not used.
    const BusRegisters pairs[] = {
        bus_registers(RuvoHalBusAPB1_GRP1),
        bus_registers(RuvoHalBusAPB1_GRP2),
        bus_registers(RuvoHalBusAPB2_GRP1),
        bus_registers(RuvoHalBusAPB3_GRP1),
    };
    RUVO_CRITICAL_ENTER();
    for (const BusRegisters& pair : pairs) {
        // With reset_first the peripherals enter reset while their clocks still have their old
        // state, and the clocks stop afterwards. Without it the clocks start first and reset is
        // released second, so nothing leaves reset unclocked.
        WRITE_REG(*(reset_first ? pair.reset : pair.enable), 0xFFFFFFFFUL);
        WRITE_REG(*(reset_first ? pair.enable : pair.reset), 0);
    }
    RUVO_CRITICAL_EXIT();
}

/* The APB peripheral's clock must run out of reset (`running`) or be stopped in reset. */
static void apb_check_state(RuvoHalBus bus, const BusRegisters& regs, uint32_t mask, bool running) {
    // The comparison is with the whole mask, so a mask of several bits passes only if all of them
    // are in the expected state.
    if (bus_is_apb(bus)) {
        ruvo_check(READ_BIT(*regs.enable, mask) == (running ? mask : 0));
        ruvo_check(READ_BIT(*regs.reset, mask) == (running ? 0 : mask));
    }
}

void ruvo_hal_bus_init_early(void) {
    apb_registers_write(true);
}

// Afterwards ruvo_hal_bus_enable fails its check for an APB peripheral, because the clocks already
// run.
void ruvo_hal_bus_deinit_early(void) {
    apb_registers_write(false);
}

void ruvo_hal_bus_enable(RuvoHalBus bus) {
    ruvo_check(bus < RuvoHalBusMAX);
    const uint32_t mask = ruvo_hal_bus[bus];
    if (!mask)
        return;
    const BusRegisters regs = bus_registers(bus);
    // The state check and both register writes share one critical section, so no interrupt or
    // thread guarded by it can change the same registers between read and write.
    RUVO_CRITICAL_ENTER();
    apb_check_state(bus, regs, mask, false);
    SET_BIT(*regs.enable, mask);
    /* Read back so that the clock runs before the next access. */
    volatile uint32_t readback = READ_BIT(*regs.enable, mask);
    (void)readback;
    // Released only once the clock runs, so the peripheral leaves reset clocked.
    CLEAR_BIT(*regs.reset, mask);
    RUVO_CRITICAL_EXIT();
}

void ruvo_hal_bus_reset(RuvoHalBus bus) {
    ruvo_check(bus < RuvoHalBusMAX);
    const uint32_t mask = ruvo_hal_bus[bus];
    if (!mask)
        return;
    const BusRegisters regs = bus_registers(bus);
    RUVO_CRITICAL_ENTER();
    // For an APB peripheral this requires an earlier ruvo_hal_bus_enable.
    apb_check_state(bus, regs, mask, true);
    SET_BIT(*regs.reset, mask);
    CLEAR_BIT(*regs.reset, mask);
    RUVO_CRITICAL_EXIT();
}

void ruvo_hal_bus_disable(RuvoHalBus bus) {
    ruvo_check(bus < RuvoHalBusMAX);
    const uint32_t mask = ruvo_hal_bus[bus];
    if (!mask)
        return;
    const BusRegisters regs = bus_registers(bus);
    RUVO_CRITICAL_ENTER();
    apb_check_state(bus, regs, mask, true);
    // Reset goes first, while the clock still runs; this order also leaves the state that the next
    // ruvo_hal_bus_enable expects.
    SET_BIT(*regs.reset, mask);
    CLEAR_BIT(*regs.enable, mask);
    RUVO_CRITICAL_EXIT();
}
