/* SDMMC1: the command path sends each command to the card on the socket and latches its
 * response; a command that carries data runs the data path at once, block by block, through
 * the internal DMA (IDMABASE0) or into the receive FIFO the firmware drains. Flags AND mask is
 * the interrupt line. A run of medium blocks takes the time the card says it takes on the bus as
 * the controller drives it (clock, width, DDR): the command's register write returns once that
 * time has passed on the fine clock, with data end raised, as the firmware spinning on its
 * completion would have seen it. A card that keeps the lines idle longer than DTIMER card clocks
 * gets the controller's data timeout at that point instead. Register reads (CSD, SCR, status)
 * take no time. */

#include "sim_chip.h"
#include "sim_chip_i.h"
#include "sim_sdmmc.h"
#include "stm32u5xx.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

SDMMC_TypeDef sim_sdmmc1;

namespace {

constexpr uint32_t KERNEL_CLOCK_PLL1P_HZ = 160000000u;
constexpr uint32_t KERNEL_CLOCK_ICLK_HZ = 48000000u;
constexpr uint32_t FIFO_HALF_BYTES = 32;
constexpr uint32_t COMMAND_COUNT = 64;
/* The last stretch of a wait is spun: the host's sleeps are far coarser than a block. */
constexpr uint64_t SPIN_NS = 200000;
constexpr uint64_t SLEEP_MAX_NS = 100000;

void wait_fine_until(uint64_t end_ns) {
    for (;;) {
        const uint64_t now = sim_now_ns();
        if (now >= end_ns)
            return;
        const uint64_t left = end_ns - now;
        if (left > SPIN_NS)
            std::this_thread::sleep_for(
                std::chrono::nanoseconds(std::min(left - SPIN_NS / 2, SLEEP_MAX_NS))
            );
    }
}

/* How long the controller waits for the card's data (DTIMER counts card clocks). */
uint64_t data_timeout_ns(const SimSdBus& bus) {
    return (uint64_t)sim_sdmmc1.DTIMER.raw() * 1000000000u / (bus.clock_hz ? bus.clock_hz : 1);
}

bool moves_medium_blocks(uint32_t index) {
    return index == 17 || index == 18 || index == 24 || index == 25;
}

class SdmmcModel : public SimModel {
  public:
    SdmmcModel() {
        sim_bind_registers(&sim_sdmmc1, this);
        sim_bus_register(&sim_sdmmc1, sizeof(sim_sdmmc1));
    }

    SimSdBus bus() const {
        const uint32_t kernel = (sim_rcc.CCIPR2.load() & RCC_CCIPR2_SDMMCSEL)
                                    ? KERNEL_CLOCK_PLL1P_HZ
                                    : KERNEL_CLOCK_ICLK_HZ;
        const uint32_t clkcr = sim_sdmmc1.CLKCR.raw();
        const uint32_t div = (clkcr & SDMMC_CLKCR_CLKDIV) >> SDMMC_CLKCR_CLKDIV_Pos;
        SimSdBus b;
        b.clock_hz = div ? kernel / (2 * div) : kernel;
        const uint32_t widbus = (clkcr & SDMMC_CLKCR_WIDBUS) >> SDMMC_CLKCR_WIDBUS_Pos;
        b.width = widbus == 1 ? 4 : widbus == 2 ? 8 : 1;
        b.ddr = (clkcr & SDMMC_CLKCR_DDR) != 0;
        return b;
    }

    void set_flags(uint32_t flags) {
        sim_sdmmc1.STA.set_raw(sim_sdmmc1.STA.raw() | flags);
    }

    uint32_t status() const {
        uint32_t sta = sim_sdmmc1.STA.raw();
        if (fifo.empty())
            sta |= SDMMC_STA_RXFIFOE;
        if (fifo.size() >= FIFO_HALF_BYTES)
            sta |= SDMMC_STA_RXFIFOHF;
        if (fifo_data_pending)
            sta |= SDMMC_STA_DPSMACT;
        return sta;
    }

    void update_irq() {
        const bool level = (sim_sdmmc1.STA.raw() & sim_sdmmc1.MASK.raw()) != 0;
        if (level != irq_level) {
            irq_level = level;
            sim_nvic_set_line(SDMMC1_IRQn, level);
        }
    }

    void run_command(uint32_t cmd) {
        const uint32_t index = cmd & SDMMC_CMD_CMDINDEX;
        const uint32_t wait = cmd & SDMMC_CMD_WAITRESP;
        counts[index]++;
        uint32_t resp[4] = {};
        const bool powered =
            (sim_sdmmc1.POWER.raw() & SDMMC_POWER_PWRCTRL) == SDMMC_POWER_PWRCTRL_ON;
        const bool answered =
            powered && card && card->command(bus(), index, sim_sdmmc1.ARG.raw(), resp);
        if (wait == 0) {
            set_flags(SDMMC_STA_CMDSENT);
            return;
        }
        if (!answered) {
            set_flags(SDMMC_STA_CTIMEOUT);
            return;
        }
        if (wait == SDMMC_CMD_WAITRESP_LONG) {
            sim_sdmmc1.RESP1.set_raw(resp[0]);
            sim_sdmmc1.RESP2.set_raw(resp[1]);
            sim_sdmmc1.RESP3.set_raw(resp[2]);
            sim_sdmmc1.RESP4.set_raw(resp[3]);
            sim_sdmmc1.RESPCMD.set_raw(0x3F);
            set_flags(SDMMC_STA_CMDREND);
        } else {
            sim_sdmmc1.RESP1.set_raw(resp[0]);
            /* R3 carries no CRC and no index: the controller reports a CRC failure. */
            sim_sdmmc1.RESPCMD.set_raw(wait == SDMMC_CMD_WAITRESP_NOCRC ? 0x3F : index);
            set_flags(wait == SDMMC_CMD_WAITRESP_NOCRC ? SDMMC_STA_CCRCFAIL : SDMMC_STA_CMDREND);
        }
        if (cmd & SDMMC_CMD_CMDTRANS)
            run_data(moves_medium_blocks(index));
    }

    /* The data path of the command just sent: DLEN bytes in blocks of 2^DBLOCKSIZE. */
    void run_data(bool medium_blocks) {
        const uint64_t start_ns = sim_now_ns();
        const uint32_t dctrl = sim_sdmmc1.DCTRL.raw();
        const uint32_t length = sim_sdmmc1.DLEN.raw() & 0x01FFFFFFu;
        const uint32_t block =
            1u << ((dctrl & SDMMC_DCTRL_DBLOCKSIZE) >> SDMMC_DCTRL_DBLOCKSIZE_Pos);
        const bool to_host = (dctrl & SDMMC_DCTRL_DTDIR) != 0;
        const bool idma = (sim_sdmmc1.IDMACTRL.raw() & SDMMC_IDMACTRL_IDMAEN) != 0;
        const SimSdBus b = bus();
        SimSdTiming timing = {0, 0};
        if (medium_blocks && length)
            timing = card->data_timing(b, (length + block - 1) / block, !to_host);
        if (timing.longest_wait_ns > data_timeout_ns(b)) {
            /* The card stalls: nothing moves before DTIMER runs out. */
            wait_fine_until(start_ns + data_timeout_ns(b));
            sim_sdmmc1.DCOUNT.set_raw(length);
            set_flags(SDMMC_STA_DTIMEOUT);
            return;
        }
        std::vector<uint8_t> buffer(block);
        uint8_t* memory = (uint8_t*)(uintptr_t)sim_sdmmc1.IDMABASE0.raw();
        fifo.clear();
        uint32_t done = 0;
        while (done < length) {
            const uint32_t size = length - done < block ? length - done : block;
            SimSdData result;
            if (to_host) {
                result = card->read_block(b, buffer.data(), size);
                if (result == SimSdData::Ok) {
                    if (idma)
                        memcpy(memory + done, buffer.data(), size);
                    else
                        fifo.insert(fifo.end(), buffer.begin(), buffer.begin() + size);
                }
            } else {
                if (!idma) {
                    /* Nothing feeds the transmit FIFO: the card starves. */
                    set_flags(SDMMC_STA_TXUNDERR);
                    break;
                }
                result = card->write_block(b, memory + done, size);
            }
            if (result == SimSdData::CrcError) {
                set_flags(SDMMC_STA_DCRCFAIL);
                break;
            }
            if (result == SimSdData::Timeout) {
                set_flags(SDMMC_STA_DTIMEOUT);
                break;
            }
            done += size;
        }
        if (timing.total_ns) /* a block that failed ends the transfer's time there */
            wait_fine_until(
                start_ns + (uint64_t)((unsigned __int128)timing.total_ns * done / length)
            );
        sim_sdmmc1.DCOUNT.set_raw(length - done);
        if (done < length)
            return;
        if (idma || fifo.empty())
            set_flags(SDMMC_STA_DATAEND | SDMMC_STA_DBCKEND);
        else
            fifo_data_pending = true;
    }

    uint32_t pop_fifo() {
        uint32_t word = 0;
        for (int i = 0; i < 4 && !fifo.empty(); i++) {
            word |= (uint32_t)fifo.front() << (8 * i);
            fifo.pop_front();
        }
        if (fifo.empty() && fifo_data_pending) {
            fifo_data_pending = false;
            set_flags(SDMMC_STA_DATAEND | SDMMC_STA_DBCKEND);
            update_irq();
        }
        return word;
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        if (&reg == &sim_sdmmc1.STA)
            return status();
        if (&reg == &sim_sdmmc1.FIFO)
            return pop_fifo();
        return stored;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override {
        if (&reg == &sim_sdmmc1.STA || &reg == &sim_sdmmc1.RESPCMD || &reg == &sim_sdmmc1.DCOUNT ||
            (&reg >= &sim_sdmmc1.RESP1 && &reg <= &sim_sdmmc1.RESP4))
            return old;
        if (&reg == &sim_sdmmc1.ICR) {
            sim_sdmmc1.STA.set_raw(sim_sdmmc1.STA.raw() & ~value);
            update_irq();
            return 0;
        }
        if (&reg == &sim_sdmmc1.MASK) {
            reg.set_raw(value);
            update_irq();
            return value;
        }
        if (&reg == &sim_sdmmc1.DCTRL) {
            if (value & SDMMC_DCTRL_FIFORST) {
                fifo.clear();
                fifo_data_pending = false;
            }
            return value & ~SDMMC_DCTRL_FIFORST;
        }
        if (&reg == &sim_sdmmc1.CMD) {
            reg.set_raw(value);
            if (value & SDMMC_CMD_CPSMEN) {
                run_command(value);
                update_irq();
            }
            return value & ~SDMMC_CMD_CPSMEN;
        }
        if (&reg == &sim_sdmmc1.FIFO)
            return old;
        return value;
    }

    SimSdCard* card = nullptr;
    std::deque<uint8_t> fifo;
    bool fifo_data_pending = false;
    bool irq_level = false;
    uint64_t counts[COMMAND_COUNT] = {};
};

SdmmcModel& sdmmc = *new SdmmcModel;

} // namespace

void sim_sdmmc_attach_card(SimSdCard* card) {
    std::lock_guard<std::recursive_mutex> guard(sdmmc.lock());
    sdmmc.card = card;
}

SimSdCard* sim_sdmmc_card(void) {
    std::lock_guard<std::recursive_mutex> guard(sdmmc.lock());
    return sdmmc.card;
}

uint64_t sim_sdmmc_command_count(uint32_t index) {
    std::lock_guard<std::recursive_mutex> guard(sdmmc.lock());
    return index < COMMAND_COUNT ? sdmmc.counts[index] : 0;
}

void sim_sdmmc_clear_counts(void) {
    std::lock_guard<std::recursive_mutex> guard(sdmmc.lock());
    for (uint64_t& count : sdmmc.counts)
        count = 0;
}

SimSdBus sim_sdmmc_bus(void) {
    std::lock_guard<std::recursive_mutex> guard(sdmmc.lock());
    return sdmmc.bus();
}

void sim_sdmmc_charge_data(uint32_t blocks, bool write) {
    uint64_t ns = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(sdmmc.lock());
        if (sdmmc.card && blocks) {
            const SimSdBus bus = sdmmc.bus();
            const SimSdTiming timing = sdmmc.card->data_timing(bus, blocks, write);
            /* A card that stalls past the data timeout fails its next block command; the data
             * charged meanwhile ends where the controller would have given up. */
            ns = timing.longest_wait_ns > data_timeout_ns(bus) ? data_timeout_ns(bus)
                                                                : timing.total_ns;
        }
    }
    if (ns)
        wait_fine_until(sim_now_ns() + ns);
}
