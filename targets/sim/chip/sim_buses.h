#pragma once

/* Host side of the bus, clock, random, flash and backup-domain models: the data folder that
 * keeps the chip's persistent state, device attachment for I2C1 and SPI1, and the hooks tests
 * use to set time, inject faults and read transaction logs. The firmware never includes this. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Persistent chip state ---- */
/* Folder of the simulated medium; the chip keeps its state in "chip" below it: backup SRAM and
 * backup registers, the RTC, the OTP area, the option bytes and the unique id. Call before the
 * firmware starts. Without a folder the state lives only as long as the process (no battery). */
void sim_chip_set_data_dir(const char* path);
/* Writes what is not written on every change (the running RTC); call before a restart or exit. */
void sim_chip_save_state(void);
/* The unique id of this data folder: drawn at random for a new folder and kept there (a fixed
 * default without a folder). Setting it keeps the new id in the folder. */
void sim_chip_set_uid(uint32_t word0, uint32_t word1, uint32_t word2);
void sim_chip_get_uid(uint32_t words[3]);

/* ---- I2C1 ---- */
/* A device on the bus. Called with the bus model's lock held; a device never calls back into
 * the bus. */
typedef struct {
    /* Address phase of a START or repeated START: true acknowledges. */
    bool (*start)(void* context, bool read);
    /* A byte from the controller: true acknowledges. */
    bool (*write)(void* context, uint8_t byte);
    /* The next byte for the controller. */
    uint8_t (*read)(void* context);
    /* STOP condition (may be null). */
    void (*stop)(void* context);
} SimI2cDevice;

/* 7-bit address; one device per address. */
void sim_i2c_attach(uint8_t address, const SimI2cDevice* device, void* context);
void sim_i2c_detach(uint8_t address);

typedef enum {
    SimI2cLogChunk = 0, /* CR2 written: address, read, nbytes, start, reload, autoend */
    SimI2cLogNack,      /* address or data byte not acknowledged */
    SimI2cLogWrite,     /* byte to a device */
    SimI2cLogRead,      /* byte from a device */
    SimI2cLogStop,
} SimI2cLogKind;

typedef struct {
    SimI2cLogKind kind;
    uint8_t address; /* 7-bit */
    bool read;
    bool start;
    bool reload;
    bool autoend;
    uint16_t nbytes;
    uint8_t byte;
} SimI2cLogEntry;

/* Copies up to `max` entries of the log; answers the count kept. */
size_t sim_i2c_log(SimI2cLogEntry* entries, size_t max);
void sim_i2c_log_clear(void);
/* BUSY reads set whatever happens (a slave holding SDA low). */
void sim_i2c_set_stuck_busy(bool stuck);

/* ---- SPI1 ---- */
/* Each frame the controller sends, with the levels of the device's data/command and chip-select
 * lines at that moment (SimLine values: 0 low, 1 high, 2 floating). Called with the model's
 * lock held. */
typedef void (*SimSpiByteCallback)(uint8_t byte, int dc_line, int cs_line, void* context);
/* Ports are A = 0 to J = 9; a port of -1 means the device has no such line. */
void sim_spi_attach(
    SimSpiByteCallback callback, void* context, int cs_port, int cs_pin, int dc_port, int dc_pin
);
void sim_spi_detach(void);
/* Frames sent since the start (for tests). */
uint64_t sim_spi_frame_count(void);
/* The serial clock the present configuration gives (kernel clock over the baud prescaler). */
uint32_t sim_spi_clock_hz(void);

/* ---- RTC ---- */
/* Sets the running calendar (2-digit year kept); weekday 1 to 7. */
void sim_rtc_set(
    uint16_t year,
    uint8_t month,
    uint8_t day,
    uint8_t hour,
    uint8_t minute,
    uint8_t second,
    uint8_t weekday
);

/* The running calendar as "YYYY-MM-DD HH:MM:SS". */
#ifdef __cplusplus
}
#include <string>
std::string sim_rtc_describe(void);
extern "C" {
#endif

/* ---- RNG ---- */
/* Words from a generator seeded with `seed` instead of the host's random source. */
void sim_rng_set_seed(uint32_t seed);
void sim_rng_use_host_source(void);
/* A clock error: current (CECS) for the next `sr_reads` reads of SR, flag (CEIS) until cleared. */
void sim_rng_inject_clock_error(uint32_t sr_reads);
/* A seed error: current (SECS) until the flag is cleared and 12 words are read. */
void sim_rng_inject_seed_error(void);
/* Words read from DR while a seed error was being recovered. */
uint32_t sim_rng_discarded_words(void);

/* ---- Flash ---- */
/* The option register as programmed (what the next start loads). */
uint32_t sim_flash_option_bytes(void);
void sim_flash_set_option_bytes(uint32_t optr);

#ifdef __cplusplus
}
#endif
