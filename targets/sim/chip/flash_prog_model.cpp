/* Flash programming: the lock with its two keys (a wrong key locks until reset), the option
 * lock, the OTP area programmed quad-word by quad-word with PG set (each byte once: programming
 * a byte that is no longer erased gives PROGERR and leaves the word), the write-buffer and busy
 * flags, and the option register, whose programming (OPTSTRT) is kept in the data folder and
 * whose reload (OBL_LAUNCH) resets the chip. Operations complete at once, so BSY never stays. */

#include "sim_buses.h"
#include "sim_buses_i.h"
#include "sim_chip.h"
#include "sim_console.h"
#include "stm32u5xx.h"

#include <string.h>

FLASH_OTP_TypeDef sim_flash_otp;

namespace {

/* Factory option bytes: level 0, PA15 pull-up on. */
const uint32_t kFactoryOptr = 0x1FEFF8AAu;
/* Without a data folder nothing survives the reset that loading option bytes causes, so such a
 * chip starts as one already set up (PA15 pull-up off) instead of resetting for ever. */
const uint32_t kVolatileOptr = kFactoryOptr & ~FLASH_OPTR_PA15_PUPEN;

class OtpModel : public SimModel {
  public:
    OtpModel() {
        sim_bind_registers(&sim_flash_otp, this);
        memset(bytes, 0xFF, sizeof(bytes));
        for (uint32_t i = 0; i < FLASH_OTP_SIZE / 4; i++)
            sim_flash_otp.WORD[i].set_raw(0xFFFFFFFFu);
    }

    uint32_t index(const SimReg& reg) const {
        return (uint32_t)(&reg - &sim_flash_otp.WORD[0]);
    }

    uint32_t on_read(const SimReg& reg, uint32_t stored) override {
        (void)stored;
        uint32_t word;
        memcpy(&word, bytes + 4 * index(reg), 4);
        return word;
    }

    uint32_t on_write(SimReg& reg, uint32_t old, uint32_t value) override;

    void sync_words() {
        for (uint32_t i = 0; i < FLASH_OTP_SIZE / 4; i++) {
            uint32_t word;
            memcpy(&word, bytes + 4 * i, 4);
            sim_flash_otp.WORD[i].set_raw(word);
        }
    }

    uint8_t bytes[FLASH_OTP_SIZE];
    /* The quad-word being written. */
    uint32_t pending[4] = {0, 0, 0, 0};
    uint32_t pending_count = 0;
    uint32_t pending_base = 0;
};

OtpModel& otp = *new OtpModel;

struct FlashControl {
    std::recursive_mutex mutex;
    bool locked = true;
    bool key_locked_until_reset = false;
    uint32_t key_step = 0;
    bool opt_locked = true;
    uint32_t opt_key_step = 0;
    uint32_t programmed_optr = kVolatileOptr;
    uint32_t optr = kVolatileOptr; /* the register: loaded value, or what was written since */
    uint32_t nssr = 0;
};

FlashControl& control = *new FlashControl;

void raise_error(uint32_t flags) {
    control.nssr |= flags;
}

uint32_t OtpModel::on_write(SimReg& reg, uint32_t old, uint32_t value) {
    std::lock_guard<std::recursive_mutex> guard(control.mutex);
    const uint32_t cr = sim_flash.NSCR.raw();
    if (control.locked || !(cr & FLASH_NSCR_PG)) {
        /* A write into flash outside a programming sequence. */
        raise_error(FLASH_NSSR_PGSERR);
        return old;
    }
    const uint32_t i = index(reg);
    if (pending_count == 0) {
        if (i % 4 != 0) {
            raise_error(FLASH_NSSR_PGAERR);
            return old;
        }
        pending_base = i;
    } else if (i != pending_base + pending_count) {
        raise_error(FLASH_NSSR_PGAERR);
        pending_count = 0;
        control.nssr &= ~FLASH_NSSR_WDW;
        return old;
    }
    pending[pending_count++] = value;
    control.nssr |= FLASH_NSSR_WDW;
    if (pending_count < 4)
        return old;
    pending_count = 0;
    control.nssr &= ~FLASH_NSSR_WDW;
    uint8_t quad[16];
    memcpy(quad, pending, sizeof(quad));
    uint8_t* target = bytes + 4 * pending_base;
    for (int b = 0; b < 16; b++) {
        if (quad[b] != 0xFF && target[b] != 0xFF) {
            raise_error(FLASH_NSSR_PROGERR);
            return old;
        }
    }
    for (int b = 0; b < 16; b++)
        target[b] &= quad[b];
    sync_words();
    sim_chip_state_save("otp.bin", bytes, sizeof(bytes));
    control.nssr |= FLASH_NSSR_EOP;
    return sim_flash_otp.WORD[i].raw();
}

} // namespace

uint32_t sim_flash_ctl_read(const SimReg& reg, uint32_t stored) {
    std::lock_guard<std::recursive_mutex> guard(control.mutex);
    if (&reg == &sim_flash.NSSR)
        return control.nssr;
    if (&reg == &sim_flash.NSCR) {
        uint32_t value = stored & ~(FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK);
        if (control.locked)
            value |= FLASH_NSCR_LOCK;
        if (control.opt_locked)
            value |= FLASH_NSCR_OPTLOCK;
        return value;
    }
    if (&reg == &sim_flash.NSKEYR || &reg == &sim_flash.OPTKEYR)
        return 0;
    if (&reg == &sim_flash.OPTR)
        return control.optr;
    return stored;
}

uint32_t sim_flash_ctl_write(SimReg& reg, uint32_t old, uint32_t value) {
    std::lock_guard<std::recursive_mutex> guard(control.mutex);
    if (&reg == &sim_flash.NSKEYR) {
        if (!control.locked || control.key_locked_until_reset)
            return 0;
        if (control.key_step == 0 && value == FLASH_KEY1) {
            control.key_step = 1;
        } else if (control.key_step == 1 && value == FLASH_KEY2) {
            control.key_step = 0;
            control.locked = false;
        } else {
            control.key_step = 0;
            control.key_locked_until_reset = true;
        }
        return 0;
    }
    if (&reg == &sim_flash.OPTKEYR) {
        if (control.locked || !control.opt_locked)
            return 0;
        if (control.opt_key_step == 0 && value == FLASH_OPTKEY1) {
            control.opt_key_step = 1;
        } else if (control.opt_key_step == 1 && value == FLASH_OPTKEY2) {
            control.opt_key_step = 0;
            control.opt_locked = false;
        } else {
            control.opt_key_step = 0;
        }
        return 0;
    }
    if (&reg == &sim_flash.NSSR) {
        /* Flags clear by writing 1; BSY and WDW are the hardware's. */
        control.nssr &= ~(value & (FLASH_NSSR_EOP | FLASH_NSSR_ERRORS));
        return 0;
    }
    if (&reg == &sim_flash.NSCR) {
        if (value & FLASH_NSCR_LOCK) {
            control.locked = true;
            control.opt_locked = true;
            return (value & ~(FLASH_NSCR_PG | FLASH_NSCR_OPTSTRT | FLASH_NSCR_OBL_LAUNCH));
        }
        if (control.locked)
            return old;
        if (value & FLASH_NSCR_OPTLOCK)
            control.opt_locked = true;
        if (value & FLASH_NSCR_OPTSTRT) {
            if (control.opt_locked) {
                raise_error(FLASH_NSSR_PGSERR);
            } else {
                control.programmed_optr = control.optr;
                sim_chip_state_save(
                    "option_bytes.bin", &control.programmed_optr, sizeof(control.programmed_optr)
                );
                control.nssr |= FLASH_NSSR_EOP;
            }
            value &= ~FLASH_NSCR_OPTSTRT;
        }
        if (value & FLASH_NSCR_OBL_LAUNCH) {
            /* Loading the option bytes resets the chip. A new chip's first start does it once
             * (the firmware clears an option the board cannot keep), before its log port is set
             * up: say why here, or the restart looks like a fault. */
            sim_console_printf(
                "zolt-sim: option bytes changed, the chip restarts to load them%s\n",
                (control.programmed_optr & FLASH_OPTR_PA15_PUPEN)
                    ? ""
                    : " (a new chip: the PA15 pull-up is turned off once)"
            );
            sim_system_reset();
        }
        return value;
    }
    if (&reg == &sim_flash.OPTR) {
        /* Writable only with the option bytes unlocked; takes effect through OPTSTRT. */
        if (control.locked || control.opt_locked) {
            raise_error(FLASH_NSSR_OPTWERR);
            return old;
        }
        control.optr = value;
        return value;
    }
    return value;
}

void sim_flash_state_load(void) {
    {
        std::lock_guard<std::recursive_mutex> guard(otp.lock());
        if (!sim_chip_state_load("otp.bin", otp.bytes, sizeof(otp.bytes)))
            memset(otp.bytes, 0xFF, sizeof(otp.bytes));
        otp.sync_words();
    }
    uint32_t optr;
    if (!sim_chip_state_load("option_bytes.bin", &optr, sizeof(optr)))
        optr = sim_chip_state_path("option_bytes.bin").empty() ? kVolatileOptr : kFactoryOptr;
    sim_flash_set_option_bytes(optr);
}

uint32_t sim_flash_option_bytes(void) {
    std::lock_guard<std::recursive_mutex> guard(control.mutex);
    return control.programmed_optr;
}

void sim_flash_set_option_bytes(uint32_t optr) {
    std::lock_guard<std::recursive_mutex> guard(control.mutex);
    control.programmed_optr = optr;
    control.optr = optr;
    sim_chip_state_save("option_bytes.bin", &optr, sizeof(optr));
}
