#pragma once

/* Host side of the SDMMC1 model: the socket a card model plugs into, and what tests observe.
 * The firmware never includes this. */

#include <stddef.h>
#include <stdint.h>

/* The lines as the controller drives them when a command or a block goes out. */
struct SimSdBus {
    uint32_t clock_hz; /* card clock */
    uint32_t width;    /* 1, 4 or 8 data lines */
    bool ddr;          /* data on both clock edges */
};

/* How long a run of medium blocks takes, as the card on the socket moves it. */
struct SimSdTiming {
    uint64_t total_ns;        /* from the command to data end */
    uint64_t longest_wait_ns; /* the longest the lines stay idle waiting for the card */
};

enum class SimSdData {
    Ok,       /* the block moved with a good CRC */
    CrcError, /* bad data CRC, or the card's CRC status token said so (writes) */
    Timeout,  /* the card sent no data, or no CRC status, in time */
};

/* A card on the socket. Calls come from the controller model under its lock, one at a time. */
class SimSdCard {
  public:
    virtual ~SimSdCard() = default;
    /* A command on the CMD line. False: no card answered (the controller times out). A short
     * response is resp[0]; a long one (R2) is resp[0] (bits 127..96) to resp[3] (bits 31..0). */
    virtual bool command(const SimSdBus& bus, uint32_t index, uint32_t arg, uint32_t resp[4]) = 0;
    /* One block of the data phase the last command started. */
    virtual SimSdData read_block(const SimSdBus& bus, uint8_t* out, uint32_t size) = 0;
    virtual SimSdData write_block(const SimSdBus& bus, const uint8_t* in, uint32_t size) = 0;
    /* The time `blocks` medium blocks of one read or write command take on `bus` (a card
     * without timing answers zeros: its data moves at once). */
    virtual SimSdTiming data_timing(const SimSdBus& bus, uint32_t blocks, bool write) {
        (void)bus;
        (void)blocks;
        (void)write;
        return {0, 0};
    }
};

/* Plugs a card in (null: the socket is empty, every command times out). */
void sim_sdmmc_attach_card(SimSdCard* card);
SimSdCard* sim_sdmmc_card(void);

/* Commands the controller has sent, by index, since the last clear (tests). */
uint64_t sim_sdmmc_command_count(uint32_t index);
void sim_sdmmc_clear_counts(void);
/* The card clock as the controller is set now (kernel clock 160 MHz from PLL1 P). */
SimSdBus sim_sdmmc_bus(void);
/* Waits on the fine clock for as long as the card on the socket takes to move `blocks` blocks
 * of data in one command on the bus as the controller is set now (nothing without a card).
 * File data that the FAT layer keeps beside the card moves at the card's rate through this. */
void sim_sdmmc_charge_data(uint32_t blocks, bool write);
