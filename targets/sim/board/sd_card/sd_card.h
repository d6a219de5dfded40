#pragma once

/* The card in the SDMMC1 slot: a command engine with an eMMC persona (extended CSD, switch
 * command) and SD version 1 and 2 personas (OCR, SCR, SD status), whose blocks live in a sparse
 * image file in the data folder. Its identity and size are the data folder's settings file
 * "sd_card.conf", written with defaults when missing. Faults can be injected at run time. */

#include <sim_sdmmc.h>

#include <stdint.h>

#include <mutex>
#include <string>

enum class SdCardKind {
    Emmc, /* the board's eMMC */
    Sd2,  /* SD version 2: high capacity above 2 GiB */
    Sd1,  /* SD version 1.x: standard capacity, no CMD8 */
};

struct SdCardIdentity {
    uint8_t manufacturer_id = 0x5A;
    std::string oem_id = "ZB";          /* two characters */
    std::string product_name = "ZBAR8"; /* five characters */
    uint8_t revision_major = 1;
    uint8_t revision_minor = 0;
    uint32_t serial = 0;
    uint8_t month = 6;
    uint16_t year = 2024;
};

struct SdCardConfig {
    SdCardKind kind = SdCardKind::Emmc;
    uint32_t blocks = 15269888; /* 512-byte blocks: an 8 GB part */
    SdCardIdentity identity;
    uint8_t speed_class = 4;     /* SD status */
    uint8_t uhs_speed_grade = 0; /* SD status; non-zero on UHS cards */
    /* The card's own time per block command: from a read command to its first block, and the
     * programming after a write's last block. The bus adds each block's bits. */
    uint32_t access_us = 50;
};

enum class SdCardFault {
    None,
    Missing,          /* no card: nothing answers */
    NoEmmc,           /* CMD1 goes unanswered */
    NoCmd8,           /* CMD8 goes unanswered (a v2 card looks like v1.x) */
    StuckProgramming, /* after a write the card never leaves the programming state */
    TimeoutAt,        /* no data for block `fault_block` */
    CrcAt,            /* bad CRC on block `fault_block` */
    Slow,             /* every transfer takes `fault_block` times as long (a worn card) */
};

/* Card states as the card status reports them. */
enum class SdCardModelState : uint32_t {
    Idle = 0,
    Ready = 1,
    Ident = 2,
    Standby = 3,
    Transfer = 4,
    Data = 5,
    Receive = 6,
    Program = 7,
    Disconnect = 8,
    Inactive = 15,
};

const char* sd_card_kind_name(SdCardKind kind);

/* Reads "<data_dir>/sd_card.conf" (creating it with a fresh serial number when missing). */
bool sd_card_load_config(const std::string& data_dir, SdCardConfig* config, std::string* error);

enum class SdCardDamage {
    PartitionTable,
    Partition1, /* /bkp */
    Partition2, /* /ext */
};

class SdCardModel : public SimSdCard {
  public:
    /* The image "<data_dir>/sd_card.img" is made (sparse) or grown to the card's size. */
    static SdCardModel*
    open(const SdCardConfig& config, const std::string& image_path, std::string* error);
    ~SdCardModel() override;

    bool command(const SimSdBus& bus, uint32_t index, uint32_t arg, uint32_t resp[4]) override;
    SimSdData read_block(const SimSdBus& bus, uint8_t* out, uint32_t size) override;
    SimSdData write_block(const SimSdBus& bus, const uint8_t* in, uint32_t size) override;
    /* The access time, then each block's start bit, data, CRC and end bit on every line, at the
     * bus clock (two bits per clock in DDR); a slow card stretches all of it. */
    SimSdTiming data_timing(const SimSdBus& bus, uint32_t blocks, bool write) override;

    void set_fault(SdCardFault fault, uint32_t block = 0);
    SdCardFault fault() const;
    /* Overwrites the medium as a damaged one would be: the partition table (block 0), or the
     * boot record of partition 1 or 2 as the table places it. The volumes see it at their next
     * mount. False with `error` when the table does not name that partition. */
    bool damage(SdCardDamage what, std::string* error);
    const SdCardConfig& config() const {
        return config_;
    }
    /* Blocks as the card reports them (the settings' count rounded to what its CSD holds). */
    uint32_t block_count() const {
        return blocks_;
    }
    SdCardModelState state() const;
    const uint8_t* ext_csd() const {
        return ext_csd_;
    }

  private:
    explicit SdCardModel(const SdCardConfig& config);
    bool answer(const SimSdBus& bus, uint32_t index, uint32_t arg, uint32_t resp[4]);
    bool app_command(const SimSdBus& bus, uint32_t index, uint32_t arg, uint32_t resp[4]);
    uint32_t r1(uint32_t extra = 0);
    void long_response(const uint8_t reg[16], uint32_t resp[4]) const;
    void build_registers();
    void start_data(const uint8_t* data, uint32_t size);
    bool data_bus_ok(const SimSdBus& bus) const;
    bool block_address(uint32_t arg, uint64_t* block);
    void reset();

    mutable std::mutex mutex_;
    SdCardConfig config_;
    uint32_t blocks_ = 0;
    bool high_capacity_ = false;
    int fd_ = -1;

    SdCardFault fault_ = SdCardFault::None;
    uint32_t fault_block_ = 0;

    SdCardModelState state_ = SdCardModelState::Idle;
    uint32_t rca_ = 0;
    uint32_t op_cond_polls_ = 0;
    bool app_cmd_ = false;       /* the next command is an application command */
    bool answering_app_ = false; /* one is being answered */
    bool cmd8_seen_ = false;
    uint32_t pending_errors_ = 0; /* reported in the next status */
    uint32_t sd_bus_width_ = 1;
    uint32_t block_len_ = 512;
    bool programming_after_ = false;

    /* The data phase: a register read or a run of medium blocks. */
    enum class DataKind { None, Register, ReadBlocks, WriteBlocks } data_kind_ = DataKind::None;
    bool data_multi_ = false;
    uint64_t data_block_ = 0;
    uint8_t data_reg_[512] = {};
    uint32_t data_reg_size_ = 0;

    uint8_t cid_[16] = {};
    uint8_t csd_[16] = {};
    uint8_t ext_csd_[512] = {};
    uint8_t scr_[8] = {};
    uint8_t sd_status_[64] = {};
};

/* The card's blocks, in the data folder. */
#define SD_CARD_IMAGE "sd_card.img"

/* The simulator's card: loads the settings, opens the image and plugs the card into SDMMC1.
 * Logs its identity on the simulator's terminal. */
bool sd_card_start(const std::string& data_dir, std::string* error);
/* The card plugged in by sd_card_start (null before). */
SdCardModel* sd_card_instance();
