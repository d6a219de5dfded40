/*
 * Models an SD or eMMC card at the level of its commands and data blocks, with the contents in an
 * image file. sd_card_start loads or creates the configuration, opens the image and attaches the
 * card to the controller. command takes each command through the card's state machine and, for a
 * transfer, sets data_kind_ and data_block_, which read_block and write_block then use and
 * advance. Errors gather in pending_errors_ until r1 reports them. The public calls that touch the
 * card's changing state take mutex_, and the private helpers rely on it being held.
 */
#include "sd_card.h"
#include "sim_console.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

namespace {

/* Card status bits (R1) */
constexpr uint32_t R1_OUT_OF_RANGE = 1u << 31;
constexpr uint32_t R1_ADDRESS_ERROR = 1u << 30;
constexpr uint32_t R1_BLOCK_LEN_ERROR = 1u << 29;
constexpr uint32_t R1_ILLEGAL_COMMAND = 1u << 22;
// The numeric value of state_ is shifted to this position, so the enumerators' values are part of
// what the host sees.
constexpr uint32_t R1_STATE_POS = 9;
constexpr uint32_t R1_READY_FOR_DATA = 1u << 8;
constexpr uint32_t R1_SWITCH_ERROR = 1u << 7;
constexpr uint32_t R1_APP_CMD = 1u << 5;
/* Errors the card reports once, in the status after the one that saw them. */
constexpr uint32_t R1_CLEAR_ON_READ =
    R1_OUT_OF_RANGE | R1_ADDRESS_ERROR | R1_BLOCK_LEN_ERROR | R1_ILLEGAL_COMMAND | R1_SWITCH_ERROR;

constexpr uint32_t OCR_READY = 1u << 31;
constexpr uint32_t OCR_CAPACITY = 1u << 30; /* SD: CCS; eMMC: sector access mode */
constexpr uint32_t OCR_VOLTAGES = 0x00FF8000u;
constexpr uint32_t OCR_ACCESS_MODE = 0x60000000u; /* eMMC CMD1: bits 30:29 */
constexpr uint32_t OCR_ACCESS_SECTOR = 0x40000000u;
// The first operating-condition poll after a reset is answered as busy; from the second on the
// card may report ready.
constexpr uint32_t OCR_POLLS_UNTIL_READY = 2;

constexpr uint32_t IDENT_CLOCK_MAX_HZ = 400000;
constexpr uint32_t SD_DEFAULT_CLOCK_MAX_HZ = 25000000;
constexpr uint32_t MMC_LEGACY_CLOCK_MAX_HZ = 26000000;
constexpr uint32_t MMC_HS_CLOCK_MAX_HZ = 52000000;

constexpr uint32_t BLOCK = 512;
// Also the addressing limit: a card above this size takes block numbers in its commands, a smaller
// one byte addresses.
constexpr uint32_t SD_SC_MAX_BLOCKS = 4194304; /* 2 GiB */

/* Extended CSD bytes */
constexpr int EXT_BUS_WIDTH = 183;
constexpr int EXT_HS_TIMING = 185;
constexpr int EXT_POWER_CLASS = 187;
constexpr int EXT_REV = 192;
constexpr int EXT_CSD_STRUCTURE = 194;
constexpr int EXT_CARD_TYPE = 196;
constexpr int EXT_PWR_CL_52_195 = 200;
constexpr int EXT_PWR_CL_26_195 = 201;
constexpr int EXT_SEC_COUNT = 212;
constexpr int EXT_PWR_CL_DDR_52_195 = 238;

// CRC-7 with polynomial x^7 + x^3 + 1, most significant bit first. The shift moves the remainder's
// top bit to bit 7, where it lines up with the next data bit. The bytes 40 00 00 00 00 give 0x4A.
uint8_t crc7(const uint8_t* data, size_t size) {
    uint8_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; bit++) {
            crc <<= 1;
            if ((byte ^ crc) & 0x80)
                crc ^= 0x09;
            byte <<= 1;
        }
    }
    return crc & 0x7F;
}

/* A register sent most significant bit first: byte 0 holds its top eight bits. */
void put_bits(uint8_t* reg, size_t bytes, uint32_t msb, uint32_t width, uint64_t value) {
    const uint32_t total = (uint32_t)bytes * 8;
    for (uint32_t i = 0; i < width; i++) {
        // For 16 bytes, msb 127, width 2 and value 1, bit 127 is cleared and bit 126 set, both in
        // byte 0, which becomes 0x40. Zeros are written as well as ones, so a field can be set
        // over an earlier value.
        const uint32_t bit = msb - i;
        const uint32_t index = (total - 1 - bit) / 8;
        const uint8_t mask = (uint8_t)(1u << (bit % 8));
        if ((value >> (width - 1 - i)) & 1)
            reg[index] |= mask;
        else
            reg[index] &= (uint8_t)~mask;
    }
}

// Puts the CRC of the first 15 bytes in the upper seven bits of the last byte, with the end bit 1
// below it. It has to follow every other write to the register, or the CRC no longer matches.
void seal(uint8_t reg[16]) {
    reg[15] = (uint8_t)(crc7(reg, 15) << 1 | 1);
}

std::string trim(const std::string& text) {
    // Carriage returns count as blanks, so a file with CRLF line ends parses like any other.
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return "";
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

bool parse_number(const std::string& text, uint64_t max, uint64_t* out) {
    // strtoull would accept a minus sign and wrap the value round to a huge number, so signs are
    // refused beforehand.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    // strtoull sets errno on overflow but does not clear it, so an old error would look like a new
    // one.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal: "010" is 8. Text after
    // the number leaves *end non-zero and fails.
    const unsigned long long value = strtoull(text.c_str(), &end, 0);
    if (errno || *end || value > max)
        return false;
    *out = value;
    return true;
}

bool printable(const std::string& text, size_t size) {
    // The length must match exactly because build_registers copies a fixed number of bytes from
    // these strings.
    if (text.size() != size)
        return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// Writes the keys that parse_config reads back, so a key added or renamed here must change there
// too. The arguments follow the order of the conversions in the text.
std::string config_text(const SdCardConfig& c) {
    char text[1024];
    snprintf(
        text,
        sizeof(text),
        "# The card in the SDMMC1 slot. Its blocks are in sd_card.img beside this file.\n"
        "# type: emmc (the board's eMMC), sd (SD version 2) or sd1 (SD version 1.x)\n"
        "type = %s\n"
        "# 512-byte blocks (rounded down to what the card's registers can express)\n"
        "blocks = %u\n"
        "manufacturer_id = 0x%02x\n"
        "# two characters (an eMMC keeps only the first)\n"
        "oem_id = %s\n"
        "# five characters\n"
        "product_name = %s\n"
        "revision = %u.%u\n"
        "serial = 0x%08x\n"
        "# year-month (eMMC: 2013 to 2028, SD: 2000 to 2255)\n"
        "manufactured = %04u-%02u\n"
        "# SD status of SD cards\n"
        "speed_class = %u\n"
        "uhs_speed_grade = %u\n"
        "# microseconds the card takes before a read's first block and after a write's last\n"
        "access_us = %u\n",
        sd_card_kind_name(c.kind),
        c.blocks,
        c.identity.manufacturer_id,
        c.identity.oem_id.c_str(),
        c.identity.product_name.c_str(),
        c.identity.revision_major,
        c.identity.revision_minor,
        c.identity.serial,
        c.identity.year,
        c.identity.month,
        c.speed_class,
        c.uhs_speed_grade,
        c.access_us
    );
    return text;
}

// Overwrites only the fields whose keys appear, so the caller's defaults stand for the rest, and a
// repeated key takes its last value. Values are stored before `good` is tested, so after a false
// return the configuration may be half changed and must not be used.
bool parse_config(std::istream& in, SdCardConfig* c, std::string* error) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        const size_t eq = line.find('=');
        const std::string where = "sd_card.conf line " + std::to_string(number) + ": ";
        // The comma expression stores the message first and then returns false; the other error
        // returns here work the same way.
        if (eq == std::string::npos)
            return *error = where + "expected key = value", false;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        uint64_t n = 0;
        bool good = true;
        if (key == "type") {
            if (value == "emmc")
                c->kind = SdCardKind::Emmc;
            else if (value == "sd")
                c->kind = SdCardKind::Sd2;
            else if (value == "sd1")
                c->kind = SdCardKind::Sd1;
            else
                good = false;
        } else if (key == "blocks") {
            // The lower limit also keeps the capacity arithmetic in build_registers above zero:
            // 1024 blocks make two units of 512, so C_SIZE is 1.
            good = parse_number(value, UINT32_MAX, &n) && n >= 1024;
            c->blocks = (uint32_t)n;
        } else if (key == "manufacturer_id") {
            good = parse_number(value, 0xFF, &n);
            c->identity.manufacturer_id = (uint8_t)n;
        } else if (key == "oem_id") {
            good = printable(value, 2);
            c->identity.oem_id = value;
        } else if (key == "product_name") {
            good = printable(value, 5);
            c->identity.product_name = value;
        } else if (key == "revision") {
            unsigned major = 0, minor = 0;
            char tail = 0;
            // The extra %c catches trailing text: "1.2" converts two items and passes, "1.2x"
            // converts three and fails. Both numbers must fit four bits, as they share one
            // register byte.
            good = sscanf(value.c_str(), "%u.%u%c", &major, &minor, &tail) == 2 && major < 16 &&
                   minor < 16;
            c->identity.revision_major = (uint8_t)major;
            c->identity.revision_minor = (uint8_t)minor;
        } else if (key == "serial") {
            good = parse_number(value, UINT32_MAX, &n);
            c->identity.serial = (uint32_t)n;
        } else if (key == "manufactured") {
            unsigned year = 0, month = 0;
            char tail = 0;
            // The year's upper limit is what eight bits counted from 2000 can hold, 2000 + 255.
            good = sscanf(value.c_str(), "%u-%u%c", &year, &month, &tail) == 2 && month >= 1 &&
                   month <= 12 && year >= 2000 && year <= 2255;
            c->identity.year = (uint16_t)year;
            c->identity.month = (uint8_t)month;
        } else if (key == "speed_class") {
            good = parse_number(value, 0xFF, &n);
            c->speed_class = (uint8_t)n;
        } else if (key == "uhs_speed_grade") {
            good = parse_number(value, 0xF, &n);
            c->uhs_speed_grade = (uint8_t)n;
        } else if (key == "access_us") {
            good = parse_number(value, 1000000, &n);
            c->access_us = (uint32_t)n;
        } else {
            return *error = where + "unknown key " + key, false;
        }
        if (!good)
            return *error = where + "bad " + key + ": " + value, false;
    }
    // Checked after the loop, since `type` and `manufactured` may come in either order. An eMMC
    // holds the year in four bits counted from 2013, so 2013 + 15 is the last one.
    if (c->kind == SdCardKind::Emmc && (c->identity.year < 2013 || c->identity.year > 2028))
        return *error = "sd_card.conf: an eMMC's year lies in 2013 to 2028", false;
    return true;
}

// Null until sd_card_start has opened a card.
SdCardModel* g_card = nullptr;

} // namespace

const char* sd_card_kind_name(SdCardKind kind) {
    switch (kind) {
    case SdCardKind::Sd2:
        return "sd";
    case SdCardKind::Sd1:
        return "sd1";
    default:
        return "emmc";
    }
}

bool sd_card_load_config(const std::string& data_dir, SdCardConfig* config, std::string* error) {
    const std::string path = data_dir + "/sd_card.conf";
    *config = SdCardConfig{};
    std::ifstream in(path);
    if (in)
        return parse_config(in, config, error);
    /* A new medium gets a card of its own. */
    std::random_device random;
    // Written to the file with the rest, so later starts read the same serial number and the card
    // keeps its identity.
    config->identity.serial = (uint32_t)random();
    std::ofstream out(path);
    out << config_text(*config);
    // Closing flushes the buffer, so a write that fails only then is still seen by the test below.
    out.close();
    if (!out)
        return *error = "cannot write " + path, false;
    return true;
}

SdCardModel::SdCardModel(const SdCardConfig& config) : config_(config) {
    build_registers();
    reset();
}

SdCardModel::~SdCardModel() {
    if (fd_ >= 0)
        close(fd_);
}

SdCardModel*
SdCardModel::open(const SdCardConfig& config, const std::string& image_path, std::string* error) {
    SdCardModel* card = new SdCardModel(config);
    card->fd_ = ::open(image_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    // Uses blocks_, the size after rounding, and not the configured one. A shorter image is
    // extended with zeros, and a longer one keeps its length, with the excess out of the card's
    // reach.
    const off_t size = (off_t)card->blocks_ * BLOCK;
    if (card->fd_ < 0 || fstat(card->fd_, &st) != 0 ||
        (st.st_size < size && ftruncate(card->fd_, size) != 0)) {
        *error = "cannot open the card image " + image_path + ": " + strerror(errno);
        delete card;
        return nullptr;
    }
    return card;
}

// Fills the identification and capability registers from the configuration. The local `blocks` is
// cut down to a size the CSD can express and ends up in blocks_, the limit used for every block
// access; config_.blocks keeps the requested number.
void SdCardModel::build_registers() {
    const SdCardIdentity& id = config_.identity;
    const bool emmc = config_.kind == SdCardKind::Emmc;
    uint32_t blocks = config_.blocks;
    if (config_.kind == SdCardKind::Sd1 && blocks > SD_SC_MAX_BLOCKS)
        blocks = SD_SC_MAX_BLOCKS;
    // Decided before rounding: 4194305 blocks make a high-capacity card even though an SD card of
    // that kind is then rounded down to 4194304.
    high_capacity_ = blocks > SD_SC_MAX_BLOCKS;

    /* CID */
    memset(cid_, 0, sizeof(cid_));
    cid_[0] = id.manufacturer_id;
    if (emmc) {
        cid_[1] = 0x01; /* BGA package */
        cid_[2] = (uint8_t)id.oem_id[0];
        memcpy(&cid_[3], id.product_name.data(), 5);
        // The eMMC name field has six characters and the configuration supplies five, so the last
        // one is a space.
        cid_[8] = ' ';
        cid_[9] = (uint8_t)(id.revision_major << 4 | id.revision_minor);
        put_bits(cid_, 16, 47, 32, id.serial);
        // Month in the upper half, years since 2013 in the lower: May 2020 gives 0x57.
        cid_[14] = (uint8_t)(id.month << 4 | ((id.year - 2013) & 0xF));
    } else {
        memcpy(&cid_[1], id.oem_id.data(), 2);
        memcpy(&cid_[3], id.product_name.data(), 5);
        cid_[8] = (uint8_t)(id.revision_major << 4 | id.revision_minor);
        put_bits(cid_, 16, 55, 32, id.serial);
        // The year straddles two bytes: for March 2024 (0x18) byte 13 ends in 1 and byte 14 is
        // 0x83, with the month in its lower half.
        put_bits(cid_, 16, 19, 8, (uint32_t)(id.year - 2000));
        put_bits(cid_, 16, 11, 4, id.month);
    }
    seal(cid_);

    /* CSD */
    memset(csd_, 0, sizeof(csd_));
    // These values stay as they are for an eMMC above 2 GiB, which neither branch below handles;
    // its real size goes into the Extended CSD.
    uint32_t read_bl_len = 9, c_size_mult = 7, c_size = 0xFFF;
    if (config_.kind == SdCardKind::Sd2 && high_capacity_) {
        blocks -= blocks % 1024;
        put_bits(csd_, 16, 127, 2, 1);
        // This layout counts units of 1024 blocks (512 KiB), less one: 8388608 blocks, or 4 GiB,
        // are stored as 8191.
        put_bits(csd_, 16, 69, 22, blocks / 1024 - 1);
    } else if (!high_capacity_) {
        /* (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN bytes */
        uint32_t unit = 512;
        // C_SIZE has 12 bits, so the unit doubles until at most 4096 of them cover the card.
        // 4194304 blocks need a unit of 1024 and READ_BL_LEN 10, giving C_SIZE 4095. 1000000
        // blocks fit with a unit of 512: C_SIZE is 1952, and the size is rounded down to 999936.
        while (blocks / unit > 4096) {
            unit *= 2;
            read_bl_len++;
        }
        c_size = blocks / unit - 1;
        blocks = (c_size + 1) * unit;
    }
    // Skipped for a high-capacity SD card, whose 22-bit size field occupies bits 69 to 48 and
    // would be overwritten by these older fields.
    if (config_.kind != SdCardKind::Sd2 || !high_capacity_) {
        put_bits(csd_, 16, 127, 2, emmc ? 3 : 0);
        put_bits(csd_, 16, 73, 12, c_size);
        put_bits(csd_, 16, 61, 3, 7); /* VDD_R_CURR_MIN */
        put_bits(csd_, 16, 58, 3, 6); /* VDD_R_CURR_MAX */
        put_bits(csd_, 16, 55, 3, 7); /* VDD_W_CURR_MIN */
        put_bits(csd_, 16, 52, 3, 6); /* VDD_W_CURR_MAX */
        put_bits(csd_, 16, 49, 3, c_size_mult);
    }
    if (emmc) {
        put_bits(csd_, 16, 125, 4, 4);     /* SPEC_VERS 4 */
        put_bits(csd_, 16, 95, 12, 0x8F5); /* command classes */
        put_bits(csd_, 16, 46, 5, 31);     /* ERASE_GRP_SIZE */
        put_bits(csd_, 16, 41, 5, 31);     /* ERASE_GRP_MULT */
        put_bits(csd_, 16, 36, 5, 15);     /* WP_GRP_SIZE */
        put_bits(csd_, 16, 28, 3, 2);      /* R2W_FACTOR */
    } else {
        put_bits(csd_, 16, 95, 12, 0x5B5);
        put_bits(csd_, 16, 46, 1, 1);    /* ERASE_BLK_EN */
        put_bits(csd_, 16, 45, 7, 0x7F); /* SECTOR_SIZE */
        put_bits(csd_, 16, 28, 3, 2);
    }
    put_bits(csd_, 16, 119, 8, 0x0E); /* TAAC: 1 ms */
    put_bits(csd_, 16, 103, 8, 0x32); /* TRAN_SPEED: 25 / 26 MHz */
    put_bits(csd_, 16, 83, 4, read_bl_len);
    put_bits(csd_, 16, 25, 4, 9); /* WRITE_BL_LEN: 512 */
    put_bits(csd_, 16, 14, 1, 1); /* COPY */
    // Last, once all fields of the CSD are in place.
    seal(csd_);
    blocks_ = blocks;

    /* Extended CSD (eMMC) */
    memset(ext_csd_, 0, sizeof(ext_csd_));
    if (emmc) {
        ext_csd_[EXT_REV] = 8;
        ext_csd_[EXT_CSD_STRUCTURE] = 2;
        ext_csd_[EXT_CARD_TYPE] = 0x07; /* 26 MHz, 52 MHz, DDR 52 MHz */
        ext_csd_[EXT_PWR_CL_52_195] = 0x33;
        ext_csd_[EXT_PWR_CL_26_195] = 0x11;
        ext_csd_[EXT_PWR_CL_DDR_52_195] = 0x55;
        // Only here does the sector count get filled in, lowest byte first: 0x00E90000 is stored
        // as 00 00 E9 00. For a smaller device it stays 0 and the CSD alone gives the capacity.
        if (high_capacity_) {
            for (int i = 0; i < 4; i++)
                ext_csd_[EXT_SEC_COUNT + i] = (uint8_t)(blocks >> (8 * i));
        }
    }

    /* SCR and SD status (SD) */
    memset(scr_, 0, sizeof(scr_));
    scr_[0] = config_.kind == SdCardKind::Sd2 ? 0x02 : 0x01;   /* physical layer 2.00 / 1.10 */
    scr_[1] = (uint8_t)((high_capacity_ ? 3 : 2) << 4 | 0x05); /* security, 1- and 4-bit */
    memset(sd_status_, 0, sizeof(sd_status_));
    sd_status_[8] = config_.speed_class;
    sd_status_[10] = 0x90; /* AU 4 MiB */
    sd_status_[12] = 0x01; /* erase size: 1 AU */
    sd_status_[13] = 0x0A << 2 | 1;
    // The grade goes in the upper half of the byte and the lower half is filled only when there is
    // one: grade 1 gives 0x19, grade 0 gives 0.
    sd_status_[14] = (uint8_t)(config_.uhs_speed_grade << 4 | (config_.uhs_speed_grade ? 9 : 0));
}

// Brings the card back to its power-up state for the constructor, CMD0 and a card pulled out. The
// injected fault and the image contents are left alone, as a reset does not cure or erase a card.
void SdCardModel::reset() {
    state_ = SdCardModelState::Idle;
    rca_ = 0;
    op_cond_polls_ = 0;
    app_cmd_ = false;
    cmd8_seen_ = false;
    pending_errors_ = 0;
    sd_bus_width_ = 1;
    block_len_ = BLOCK;
    programming_after_ = false;
    data_kind_ = DataKind::None;
    // These three are the Extended CSD bytes that CMD6 can change, so clearing them returns an
    // eMMC to one line and legacy timing.
    ext_csd_[EXT_BUS_WIDTH] = 0;
    ext_csd_[EXT_HS_TIMING] = 0;
    ext_csd_[EXT_POWER_CLASS] = 0;
}

// Overwrites one block of the image: block 0 for the partition table, otherwise the first block of
// the chosen partition. The lock keeps this from falling in the middle of a block transfer.
bool SdCardModel::damage(SdCardDamage what, std::string* error) {
    std::lock_guard<std::mutex> guard(mutex_);
    uint64_t block = 0;
    if (what != SdCardDamage::PartitionTable) {
        uint8_t mbr[BLOCK];
        if (pread(fd_, mbr, BLOCK, 0) != (ssize_t)BLOCK || mbr[510] != 0x55 || mbr[511] != 0xAA) {
            *error = "no partition table on the card";
            return false;
        }
        // The table's entries start at byte 446 and take 16 bytes each. Byte 4 is the type, 0 for
        // an unused entry, and bytes 8 to 11 hold the first block, lowest byte first: 00 08 00 00
        // is block 2048.
        const uint8_t* entry = mbr + 446 + 16 * (what == SdCardDamage::Partition1 ? 0 : 1);
        block = (uint64_t)entry[8] | (uint64_t)entry[9] << 8 | (uint64_t)entry[10] << 16 |
                (uint64_t)entry[11] << 24;
        if (entry[4] == 0 || block == 0 || block >= blocks_) {
            *error = "the partition table names no such partition";
            return false;
        }
    }
    /* Erased: neither a table's nor a boot record's signature survives. */
    uint8_t erased[BLOCK];
    memset(erased, 0xFF, sizeof(erased));
    if (pwrite(fd_, erased, BLOCK, (off_t)(block * BLOCK)) != (ssize_t)BLOCK) {
        *error = std::string("cannot write the card image: ") + strerror(errno);
        return false;
    }
    return true;
}

void SdCardModel::set_fault(SdCardFault fault, uint32_t block) {
    std::lock_guard<std::mutex> guard(mutex_);
    fault_ = fault;
    // A block number for TimeoutAt and CrcAt; for Slow, data_timing takes it as the factor by
    // which everything is stretched.
    fault_block_ = block;
    // Removing the fault also frees a card that was held in programming by StuckProgramming.
    if (fault == SdCardFault::None && state_ == SdCardModelState::Program)
        state_ = SdCardModelState::Transfer;
    if (fault == SdCardFault::Missing)
        reset(); /* pulled out: a card put back starts from power-up */
}

SdCardFault SdCardModel::fault() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fault_;
}

SdCardModelState SdCardModel::state() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return state_;
}

// Builds the status and clears the pending errors, so an error is reported once. It reads state_
// as it is now, so callers use it before they change the state: the response shows the state in
// which the command arrived.
uint32_t SdCardModel::r1(uint32_t extra) {
    uint32_t status = pending_errors_ | extra;
    pending_errors_ = 0;
    status |= (uint32_t)state_ << R1_STATE_POS;
    if (state_ != SdCardModelState::Program && state_ != SdCardModelState::Receive)
        status |= R1_READY_FOR_DATA;
    // Set both in the answer to CMD55 itself and in the answer to the application command after
    // it.
    if (app_cmd_ || answering_app_)
        status |= R1_APP_CMD;
    return status;
}

void SdCardModel::long_response(const uint8_t reg[16], uint32_t resp[4]) const {
    // resp[0] gets the register's top 32 bits (127 to 96) and resp[3] the lowest, which include
    // the CRC and end bit.
    for (int w = 0; w < 4; w++) {
        resp[w] = (uint32_t)reg[4 * w] << 24 | (uint32_t)reg[4 * w + 1] << 16 |
                  (uint32_t)reg[4 * w + 2] << 8 | reg[4 * w + 3];
    }
}

// Takes a copy of the register for read_block to deliver as a single block. It moves the card to
// Data, so callers build their response with r1 first.
void SdCardModel::start_data(const uint8_t* data, uint32_t size) {
    memcpy(data_reg_, data, size);
    data_reg_size_ = size;
    data_kind_ = DataKind::Register;
    state_ = SdCardModelState::Data;
}

// Turns a command argument into a block number. On a byte-addressed card 1024 becomes block 2,
// while 1000 is an address error. A failure is left in pending_errors_, where the caller's next r1
// picks it up.
bool SdCardModel::block_address(uint32_t arg, uint64_t* block) {
    if (high_capacity_) {
        *block = arg;
    } else {
        if (arg % BLOCK) {
            pending_errors_ |= R1_ADDRESS_ERROR;
            return false;
        }
        *block = arg / BLOCK;
    }
    if (*block >= blocks_) {
        pending_errors_ |= R1_OUT_OF_RANGE;
        return false;
    }
    return true;
}

// Tells whether the host's bus settings match what the card was switched to. A mismatch is not
// refused at command time; it shows up as a CRC error on the data, so a host that changes only one
// side fails on its next block.
bool SdCardModel::data_bus_ok(const SimSdBus& bus) const {
    if (config_.kind != SdCardKind::Emmc)
        return bus.width == sd_bus_width_ && !bus.ddr && bus.clock_hz <= SD_DEFAULT_CLOCK_MAX_HZ;
    const uint8_t width = ext_csd_[EXT_BUS_WIDTH];
    // Width codes 1 and 5 mean four lines, 2 and 6 eight lines, and 5 and 6 are the double-rate
    // ones. Code 6 with high-speed timing on needs eight lines, DDR and at most 52 MHz.
    const uint32_t lines = (width == 1 || width == 5) ? 4 : (width == 2 || width == 6) ? 8 : 1;
    const bool ddr = width >= 5;
    const uint32_t max = ext_csd_[EXT_HS_TIMING] ? MMC_HS_CLOCK_MAX_HZ : MMC_LEGACY_CLOCK_MAX_HZ;
    return bus.width == lines && bus.ddr == ddr && bus.clock_hz <= max;
}

// Entry point for every command; false means that the card gives no answer. It settles programming
// that is over, then routes the command as an application command if CMD55 came just before.
bool SdCardModel::command(const SimSdBus& bus, uint32_t index, uint32_t arg, uint32_t resp[4]) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fault_ == SdCardFault::Missing)
        return false;
    if (state_ == SdCardModelState::Inactive)
        return false; /* deaf to everything until taken out (there is no power switch) */
    /* Programming ends by itself, seen or not by a status poll. */
    if (state_ == SdCardModelState::Program && programming_after_ && index != 13 &&
        fault_ != SdCardFault::StuckProgramming) {
        programming_after_ = false;
        state_ = SdCardModelState::Transfer;
    }
    bool answered;
    if (app_cmd_) {
        // Cleared before the dispatch, so that CMD55 covers exactly one command, whether or not
        // that one is accepted.
        app_cmd_ = false;
        answering_app_ = true;
        answered = app_command(bus, index, arg, resp);
        answering_app_ = false;
    } else {
        answered = answer(bus, index, arg, resp);
    }
    // A command without an answer cannot carry its own error, so the bit waits for the next
    // status.
    if (!answered && index != 0)
        pending_errors_ |= R1_ILLEGAL_COMMAND;
    return answered;
}

bool SdCardModel::answer(const SimSdBus& bus, uint32_t index, uint32_t arg, uint32_t resp[4]) {
    const bool emmc = config_.kind == SdCardKind::Emmc;
    const bool slow = bus.clock_hz <= IDENT_CLOCK_MAX_HZ;
    // The upper half of the argument selects the card. Address 0 matches no card, which lets a
    // host deselect with CMD7 and argument 0.
    const bool addressed = (arg >> 16) == rca_ && rca_ != 0;
    const bool stuck = fault_ == SdCardFault::StuckProgramming;
    switch (index) {
    case 0: /* GO_IDLE_STATE */
        reset();
        return true;
    case 1: /* SEND_OP_COND (eMMC) */
        if (!emmc || fault_ == SdCardFault::NoEmmc || !slow ||
            (state_ != SdCardModelState::Idle && state_ != SdCardModelState::Ready))
            return false;
        /* A host whose voltage window misses the device's sends it inactive until power-off;
         * a high-capacity device stays busy for a host that does not ask for sector access. */
        if (!(arg & OCR_VOLTAGES)) {
            state_ = SdCardModelState::Inactive;
            return false;
        }
        // Polls count up even when the access mode is wrong, so a corrected request can succeed at
        // once. A ready high-capacity device answers 0xC0FF8080, a smaller one 0x80FF8080.
        if (++op_cond_polls_ >= OCR_POLLS_UNTIL_READY &&
            (!high_capacity_ || (arg & OCR_ACCESS_MODE) == OCR_ACCESS_SECTOR)) {
            resp[0] = OCR_READY | (high_capacity_ ? OCR_CAPACITY : 0) | OCR_VOLTAGES | 0x80;
            state_ = SdCardModelState::Ready;
        } else {
            resp[0] = OCR_VOLTAGES | 0x80;
        }
        return true;
    case 2: /* ALL_SEND_CID */
        if (state_ != SdCardModelState::Ready || !slow)
            return false;
        long_response(cid_, resp);
        state_ = SdCardModelState::Ident;
        return true;
    case 3: /* SET (eMMC) / SEND (SD) RELATIVE_ADDR */
        // An SD card may be asked for its address again in Standby; an eMMC takes one only in
        // Ident.
        if (state_ != SdCardModelState::Ident && !(state_ == SdCardModelState::Standby && !emmc))
            return false;
        if (emmc) {
            resp[0] = r1();
            rca_ = arg >> 16;
        } else {
            /* The card publishes an address of its own, never 0. */
            rca_ = (config_.identity.serial & 0xFFFF) | 1;
            const uint32_t status = r1();
            // The short status of this response packs bits 23, 22 and 19 of the card status into
            // bits 15, 14 and 13 and keeps bits 12 to 0. The published address fills the upper
            // half.
            resp[0] = rca_ << 16 | ((status >> 8) & 0xC000) | ((status >> 6) & 0x2000) |
                      (status & 0x1FFF);
        }
        state_ = SdCardModelState::Standby;
        return true;
    case 6: /* SWITCH (eMMC) */
        if (!emmc || state_ != SdCardModelState::Transfer)
            return false;
        {
            // Argument 0x03B70600 splits into access 3 (write byte), index 183 (bus width) and
            // value 6.
            const uint32_t access = (arg >> 24) & 3;
            const uint32_t at = (arg >> 16) & 0xFF;
            const uint32_t value = (arg >> 8) & 0xFF;
            // Taken before the value is checked, so a rejected switch still gets a normal answer
            // and its error appears only in the next status.
            resp[0] = r1();
            bool good = access == 3;
            // The double-rate widths 5 and 6 need high-speed timing to be on already, so a host
            // has to set the timing before the width.
            if (at == EXT_BUS_WIDTH)
                good = good && (value <= 2 || value == 5 || value == 6) &&
                       (value < 5 || ext_csd_[EXT_HS_TIMING] == 1);
            else if (at == EXT_HS_TIMING)
                good = good && value <= 1;
            else if (at == EXT_POWER_CLASS)
                good = good && value <= 0xF;
            else
                good = false;
            if (good)
                ext_csd_[at] = (uint8_t)value;
            else
                pending_errors_ |= R1_SWITCH_ERROR;
            // Entered after a rejected switch as well; the next status poll or other command ends
            // it.
            state_ = SdCardModelState::Program;
            programming_after_ = true;
        }
        return true;
    case 7: /* SELECT/DESELECT_CARD */
        if (addressed && state_ == SdCardModelState::Standby) {
            resp[0] = r1();
            state_ = SdCardModelState::Transfer;
            return true;
        }
        // Selecting another address, or 0, sends the card back to Standby. It does not answer,
        // since the command is not meant for it.
        if (!addressed && state_ == SdCardModelState::Transfer)
            state_ = SdCardModelState::Standby;
        return false;
    case 8:
        if (emmc) { /* SEND_EXT_CSD */
            if (state_ != SdCardModelState::Transfer)
                return false;
            resp[0] = r1();
            start_data(ext_csd_, sizeof(ext_csd_));
            return true;
        }
        /* SEND_IF_COND */
        if (config_.kind != SdCardKind::Sd2 || fault_ == SdCardFault::NoCmd8 ||
            state_ != SdCardModelState::Idle || ((arg >> 8) & 0xF) != 1)
            return false;
        cmd8_seen_ = true;
        // Echoes the voltage field and check pattern, so 0x1AA comes back as 0x1AA and the host
        // knows that the card understood.
        resp[0] = arg & 0xFFF;
        return true;
    case 9: /* SEND_CSD */
        if (!addressed || state_ != SdCardModelState::Standby)
            return false;
        long_response(csd_, resp);
        return true;
    case 12: /* STOP_TRANSMISSION */
        // Stopping a read frees the card at once, while stopping a write leads through Program.
        // The response is built first and so still shows the interrupted state.
        if (state_ == SdCardModelState::Data) {
            resp[0] = r1();
            state_ = SdCardModelState::Transfer;
        } else if (state_ == SdCardModelState::Receive) {
            resp[0] = r1();
            state_ = SdCardModelState::Program;
            programming_after_ = true;
        } else {
            return false;
        }
        // Without this a late read_block or write_block would carry on with the stopped transfer.
        data_kind_ = DataKind::None;
        return true;
    case 13: /* SEND_STATUS */
        if (!addressed || state_ == SdCardModelState::Idle || state_ == SdCardModelState::Ready ||
            state_ == SdCardModelState::Ident)
            return false;
        resp[0] = r1();
        // Programming ends after the poll that reported it: the first CMD13 shows Program, the
        // second Transfer. A stuck card stays in Program however often it is polled.
        if (state_ == SdCardModelState::Program && programming_after_ && !stuck) {
            programming_after_ = false;
            state_ = SdCardModelState::Transfer;
        }
        return true;
    case 16: /* SET_BLOCKLEN */
        if (state_ != SdCardModelState::Transfer)
            return false;
        // Unlike a bad CMD6, an unsupported length is recorded before r1 runs, so this very
        // response carries the error.
        if (arg == BLOCK)
            block_len_ = arg;
        else
            pending_errors_ |= R1_BLOCK_LEN_ERROR;
        resp[0] = r1();
        return true;
    case 17: /* READ_SINGLE_BLOCK */
    case 18: /* READ_MULTIPLE_BLOCK */
    case 24: /* WRITE_BLOCK */
    case 25: /* WRITE_MULTIPLE_BLOCK */
        if (state_ != SdCardModelState::Transfer)
            return false;
        {
            uint64_t block = 0;
            if (!block_address(arg, &block)) {
                // Answered with the error bit set, but the state stays Transfer and data_kind_ is
                // not set, so a following block call finds nothing to move.
                resp[0] = r1(); /* the error, and no data */
                return true;
            }
            resp[0] = r1();
            data_block_ = block;
            // Decides whether one block ends the transfer or it goes on until CMD12.
            data_multi_ = index == 18 || index == 25;
            const bool read = index == 17 || index == 18;
            data_kind_ = read ? DataKind::ReadBlocks : DataKind::WriteBlocks;
            state_ = read ? SdCardModelState::Data : SdCardModelState::Receive;
        }
        return true;
    case 55: /* APP_CMD (SD) */
        if (emmc)
            return false;
        // In Idle the card has no address yet, so the argument is not checked there.
        if (state_ != SdCardModelState::Idle && !addressed)
            return false;
        // Set before r1, so that the response already confirms that an application command is
        // expected.
        app_cmd_ = true;
        resp[0] = r1();
        return true;
    default:
        return false;
    }
}

bool SdCardModel::app_command(const SimSdBus& bus, uint32_t index, uint32_t arg, uint32_t resp[4]) {
    const bool slow = bus.clock_hz <= IDENT_CLOCK_MAX_HZ;
    switch (index) {
    case 6: /* SET_BUS_WIDTH */
        // The low two bits are 0 for one line and 2 for four; the other two codes get no answer.
        if (state_ != SdCardModelState::Transfer || ((arg & 3) != 0 && (arg & 3) != 2))
            return false;
        resp[0] = r1();
        sd_bus_width_ = (arg & 3) == 2 ? 4 : 1;
        return true;
    case 13: /* SD_STATUS */
        if (state_ != SdCardModelState::Transfer)
            return false;
        resp[0] = r1();
        // The bus width is the one part of this status that changes at run time, so it is filled
        // in just before the copy: 0x80 for four lines, 0 for one.
        sd_status_[0] = (uint8_t)((sd_bus_width_ == 4 ? 2 : 0) << 6);
        start_data(sd_status_, sizeof(sd_status_));
        return true;
    case 41: /* SD_SEND_OP_COND */
        if (!slow || (state_ != SdCardModelState::Idle && state_ != SdCardModelState::Ready))
            return false;
        if (++op_cond_polls_ >= OCR_POLLS_UNTIL_READY) {
            /* A high-capacity card needs a host that says it knows them. */
            if (high_capacity_ && !(arg & OCR_CAPACITY)) {
                resp[0] = OCR_VOLTAGES;
                return true;
            }
            resp[0] = OCR_READY | (high_capacity_ ? OCR_CAPACITY : 0) | OCR_VOLTAGES;
            state_ = SdCardModelState::Ready;
        } else {
            resp[0] = OCR_VOLTAGES;
        }
        return true;
    case 51: /* SEND_SCR */
        if (state_ != SdCardModelState::Transfer)
            return false;
        resp[0] = r1();
        start_data(scr_, sizeof(scr_));
        return true;
    default:
        /* Not an application command: the card takes it as the plain one. */
        return answer(bus, index, arg, resp);
    }
}

// Delivers either a register prepared by start_data or the next block of a read. The checks run in
// the order in which a host would notice the trouble: no card, no data at all, then data that
// arrives damaged.
SimSdData SdCardModel::read_block(const SimSdBus& bus, uint8_t* out, uint32_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fault_ == SdCardFault::Missing)
        return SimSdData::Timeout;
    if (data_kind_ == DataKind::Register) {
        if (!data_bus_ok(bus))
            return SimSdData::CrcError;
        // A host that asks for less gets the start of the register; one that asks for more finds
        // the rest of its buffer unchanged.
        memcpy(out, data_reg_, size < data_reg_size_ ? size : data_reg_size_);
        data_kind_ = DataKind::None;
        state_ = SdCardModelState::Transfer;
        return SimSdData::Ok;
    }
    if (data_kind_ != DataKind::ReadBlocks || size != block_len_)
        return SimSdData::Timeout;
    // An open-ended read can run past the last block, which the check on the start address does
    // not catch.
    if (data_block_ >= blocks_) {
        pending_errors_ |= R1_OUT_OF_RANGE;
        return SimSdData::Timeout;
    }
    if (fault_ == SdCardFault::TimeoutAt && data_block_ == fault_block_)
        return SimSdData::Timeout;
    if (!data_bus_ok(bus))
        return SimSdData::CrcError;
    const ssize_t got = pread(fd_, out, size, (off_t)(data_block_ * BLOCK));
    // A short or failed read of the image is filled up with zeros and still counts as a good
    // block.
    if (got < (ssize_t)size)
        memset(out + (got > 0 ? got : 0), 0, size - (got > 0 ? (size_t)got : 0));
    // Tested after the read, so the buffer is filled although the block is reported bad.
    // data_block_ does not advance, and a repeated call hits the same fault.
    if (fault_ == SdCardFault::CrcAt && data_block_ == fault_block_)
        return SimSdData::CrcError;
    data_block_++;
    // A multiple read stays in Data, ready for the next block, until CMD12.
    if (!data_multi_) {
        data_kind_ = DataKind::None;
        state_ = SdCardModelState::Transfer;
    }
    return SimSdData::Ok;
}

// Stores the next block of a write in the image. A block that times out or fails its CRC leaves
// data_block_ where it was, so the position counts only blocks that were accepted.
SimSdData SdCardModel::write_block(const SimSdBus& bus, const uint8_t* in, uint32_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fault_ == SdCardFault::Missing)
        return SimSdData::Timeout;
    if (data_kind_ != DataKind::WriteBlocks || size != block_len_)
        return SimSdData::Timeout;
    if (data_block_ >= blocks_) {
        pending_errors_ |= R1_OUT_OF_RANGE;
        return SimSdData::Timeout;
    }
    if (fault_ == SdCardFault::TimeoutAt && data_block_ == fault_block_)
        return SimSdData::Timeout;
    if (!data_bus_ok(bus) || (fault_ == SdCardFault::CrcAt && data_block_ == fault_block_))
        return SimSdData::CrcError; /* the card rejects the block: nothing written */
    // A failure of the image file is passed on as a CRC error, so the host sees a rejected block.
    if (pwrite(fd_, in, size, (off_t)(data_block_ * BLOCK)) != (ssize_t)size)
        return SimSdData::CrcError;
    data_block_++;
    // A single write goes to programming by itself; a multiple one stays in Receive until CMD12
    // does the same.
    if (!data_multi_) {
        data_kind_ = DataKind::None;
        state_ = SdCardModelState::Program;
        programming_after_ = true;
    }
    return SimSdData::Ok;
}

// Estimates how long a transfer takes and the longest gap without data, for a caller that models
// time or timeouts. It only calculates and leaves the card's state as it is.
SimSdTiming SdCardModel::data_timing(const SimSdBus& bus, uint32_t blocks, bool write) {
    (void)write; /* reads and writes are alike on this card */
    std::lock_guard<std::mutex> guard(mutex_);
    // Either value at 0 would divide by zero below; with no clock or no lines there is no transfer
    // to time.
    if (!bus.clock_hz || !bus.width)
        return {0, 0};
    const uint64_t stretch = fault_ == SdCardFault::Slow ? fault_block_ : 1;
    const uint64_t data_clocks = BLOCK * 8 / bus.width / (bus.ddr ? 2 : 1);
    // Four lines at 25 MHz take 4096 / 4 = 1024 clocks for the data, 1042 with the framing, so
    // 41680 ns a block.
    const uint64_t block_ns = (data_clocks + 18) * 1000000000u / bus.clock_hz; /* start, CRC, end */
    const uint64_t access_ns = (uint64_t)config_.access_us * 1000u;
    SimSdTiming timing;
    // Eight such blocks with access_us at 100 take 100000 + 8 x 41680 = 433440 ns. The access time
    // counts once for the whole transfer.
    timing.total_ns = stretch * (access_ns + blocks * block_ns);
    // With no stretch the longest wait is the access time; a slow card also pauses between blocks,
    // and the larger of the two counts.
    timing.longest_wait_ns = std::max(stretch * access_ns, (stretch - 1) * block_ns);
    return timing;
}

bool sd_card_start(const std::string& data_dir, std::string* error) {
    SdCardConfig config;
    if (!sd_card_load_config(data_dir, &config, error))
        return false;
    SdCardModel* card = SdCardModel::open(config, data_dir + "/" SD_CARD_IMAGE, error);
    if (!card)
        return false;
    // Set only after the image is open, so sd_card_instance does not hand out a card that failed
    // to start.
    g_card = card;
    sim_sdmmc_attach_card(card);
    const SdCardIdentity& id = config.identity;
    sim_console_printf("zolt-sim: card %s, %u blocks, manufacturer 0x%02x, OEM %s, product %s rev %u.%u, "
        "serial 0x%08x, made %04u-%02u\n",
        sd_card_kind_name(config.kind),
        card->block_count(),
        id.manufacturer_id,
        id.oem_id.c_str(),
        id.product_name.c_str(),
        id.revision_major,
        id.revision_minor,
        id.serial,
        id.year,
        id.month
    );
    return true;
}

SdCardModel* sd_card_instance() {
    return g_card;
}
