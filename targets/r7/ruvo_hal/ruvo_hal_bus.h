#pragma once

/* Peripheral clock and reset gates of the clock controller. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalBusAHB1_GRP1 = 0,
    RuvoHalBusGPDMA1,
    RuvoHalBusCORDIC,
    RuvoHalBusFMAC,
    RuvoHalBusMDF1,
    RuvoHalBusFLASH,
    RuvoHalBusCRC,
    RuvoHalBusTSC,
    RuvoHalBusRAMCFG,
    RuvoHalBusDMA2D,
    RuvoHalBusGTZC1,
    RuvoHalBusBKPSRAM,
    RuvoHalBusICACHE1,
    RuvoHalBusDCACHE1,
    RuvoHalBusSRAM1, /* 14 */

    RuvoHalBusAHB2_GRP1 = 15,
    RuvoHalBusGPIOA,
    RuvoHalBusGPIOB,
    RuvoHalBusGPIOC,
    RuvoHalBusGPIOD,
    RuvoHalBusGPIOE,
    RuvoHalBusGPIOF,
    RuvoHalBusGPIOG,
    RuvoHalBusGPIOH,
    RuvoHalBusGPIOI,
    RuvoHalBusGPIOJ,
    RuvoHalBusADC12,
    RuvoHalBusDCMI_PSSI,
    RuvoHalBusOTG_HS,
    RuvoHalBusUSBHS,
    RuvoHalBusUSBPHY,
    RuvoHalBusRNG,
    RuvoHalBusPKA,
    RuvoHalBusOCTOSPIM,
    RuvoHalBusOTFDEC1,
    RuvoHalBusSDMMC1,
    RuvoHalBusSDMMC2,
    RuvoHalBusSRAM2,
    RuvoHalBusSRAM3, /* 38 */

    RuvoHalBusAHB3_GRP1 = 39,
    RuvoHalBusLPGPIO1,
    RuvoHalBusPWR,
    RuvoHalBusADC4,
    RuvoHalBusDAC1,
    RuvoHalBusLPDMA1,
    RuvoHalBusADF1,
    RuvoHalBusGTZC2,
    RuvoHalBusSRAM4, /* 47 */

    RuvoHalBusAHB2_GRP2 = 48,
    RuvoHalBusFSMC,
    RuvoHalBusOCTOSPI1,
    RuvoHalBusOCTOSPI2,
    RuvoHalBusHSPI1,
    RuvoHalBusSRAM5, /* 53 */

    RuvoHalBusAPB1_GRP1 = 54,
    RuvoHalBusTIM2,
    RuvoHalBusTIM3,
    RuvoHalBusTIM4,
    RuvoHalBusTIM5,
    RuvoHalBusTIM6,
    RuvoHalBusTIM7,
    RuvoHalBusWWDG,
    RuvoHalBusSPI2,
    RuvoHalBusUSART2,
    RuvoHalBusUSART3,
    RuvoHalBusUART4,
    RuvoHalBusUART5,
    RuvoHalBusI2C1,
    RuvoHalBusI2C2,
    RuvoHalBusCRS,
    RuvoHalBusUSART6, /* 70 */

    RuvoHalBusAPB1_GRP2 = 71,
    RuvoHalBusI2C4,
    RuvoHalBusLPTIM2,
    RuvoHalBusFDCAN1,
    RuvoHalBusUCPD1,
    RuvoHalBusI2C5,
    RuvoHalBusI2C6, /* 77 */

    RuvoHalBusAPB2_GRP1 = 78,
    RuvoHalBusTIM1,
    RuvoHalBusSPI1,
    RuvoHalBusTIM8,
    RuvoHalBusUSART1,
    RuvoHalBusTIM15,
    RuvoHalBusTIM16,
    RuvoHalBusTIM17,
    RuvoHalBusSAI1,
    RuvoHalBusSAI2, /* 87 */

    RuvoHalBusAPB3_GRP1 = 88,
    RuvoHalBusSYSCFG,
    RuvoHalBusSPI3,
    RuvoHalBusLPUART1,
    RuvoHalBusI2C3,
    RuvoHalBusLPTIM1,
    RuvoHalBusLPTIM3,
    RuvoHalBusLPTIM4,
    RuvoHalBusOPAMP,
    RuvoHalBusCOMP,
    RuvoHalBusVREF,
    RuvoHalBusRTCAPB, /* 99 */

    RuvoHalBusMAX = 100,
} RuvoHalBus;

/* Enable-bit mask of every peripheral within its group's registers (the reset bit sits at the
 * same position). */
extern const uint32_t ruvo_hal_bus[RuvoHalBusMAX];

/* Every APB peripheral into reset with its clock off. */
void ruvo_hal_bus_init_early(void);
/* Every APB peripheral clocked and out of reset. */
void ruvo_hal_bus_deinit_early(void);

/* Clock on, then reset released. An APB peripheral must be off and in reset. */
void ruvo_hal_bus_enable(RuvoHalBus bus);
/* Reset asserted and released. An APB peripheral must be on and out of reset. */
void ruvo_hal_bus_reset(RuvoHalBus bus);
/* Reset asserted, then clock off. An APB peripheral must be on and out of reset. */
void ruvo_hal_bus_disable(RuvoHalBus bus);

#ifdef __cplusplus
}
#endif
