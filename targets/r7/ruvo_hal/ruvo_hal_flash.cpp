/*
 * Writes two kinds of non-volatile data through the flash controller's registers: one option bit
 * and the one-time-programmable area. Both writers wait until the controller is idle, open it with
 * its key sequence, program, check the error flags and lock it again, all inside a critical
 * section. Reading the area needs no unlocking.
 */
#include "ruvo_hal_flash.h"

#include "ruvo_hal_cortex.h"

#include <check.h>
#include <kernel.h>

#include <stm32u5xx.h>

#include <string.h>

#define FLASH_TIMEOUT_US     1000000UL
#define FLASH_QUAD_WORD_SIZE 16U

// Polls until the flag drops; after one second (1000000 us) the system stops with the given
// message.
static void flash_wait_clear(uint32_t flag, const char* message) {
    const RuvoHalCortexTimer timer = ruvo_hal_cortex_timer_get(FLASH_TIMEOUT_US);
    while (READ_BIT(FLASH->NSSR, flag)) {
        if (ruvo_hal_cortex_timer_is_expired(timer))
            ruvo_crash(message);
    }
}

static void flash_clear_errors(void) {
    // Error flags are cleared by writing ones to them.
    WRITE_REG(FLASH->NSSR, FLASH_NSSR_ERRORS);
}

static void flash_unlock(void) {
    // The controller must be locked on entry, so an unlock inside another one stops the system.
    // The two keys have to be written in this order.
    ruvo_check(READ_BIT(FLASH->NSCR, FLASH_NSCR_LOCK));
    WRITE_REG(FLASH->NSKEYR, FLASH_KEY1);
    WRITE_REG(FLASH->NSKEYR, FLASH_KEY2);
    ruvo_check(!READ_BIT(FLASH->NSCR, FLASH_NSCR_LOCK));
}

static void flash_unlock_options(void) {
    // Option bytes have a second lock that can be opened only after the first, so flash_unlock
    // comes before this.
    ruvo_check(!READ_BIT(FLASH->NSCR, FLASH_NSCR_LOCK));
    ruvo_check(READ_BIT(FLASH->NSCR, FLASH_NSCR_OPTLOCK));
    WRITE_REG(FLASH->OPTKEYR, FLASH_OPTKEY1);
    WRITE_REG(FLASH->OPTKEYR, FLASH_OPTKEY2);
    ruvo_check(!READ_BIT(FLASH->NSCR, FLASH_NSCR_OPTLOCK));
}

static void flash_lock(void) {
    SET_BIT(FLASH->NSCR, FLASH_NSCR_LOCK);
}

void ruvo_hal_flash_init(void) {
    // Without this early return each call would program the option again and end in another reset.
    if (!READ_BIT(FLASH->OPTR, FLASH_OPTR_PA15_PUPEN))
        return;
    /* PA15 is the USB-C CC1 line: its internal pull-up must stay off. */
    RUVO_CRITICAL_ENTER();
    flash_wait_clear(FLASH_NSSR_BSY, "BSY timeout");
    flash_unlock();
    flash_unlock_options();
    CLEAR_BIT(FLASH->OPTR, FLASH_OPTR_PA15_PUPEN);
    SET_BIT(FLASH->NSCR, FLASH_NSCR_OPTSTRT);
    flash_wait_clear(FLASH_NSSR_BSY, "BSY timeout: programming option bytes");
    // The result is checked before the reload, because the reset would lose the error flags.
    ruvo_check(!READ_BIT(FLASH->NSSR, FLASH_NSSR_OPTWERR | FLASH_NSSR_PGSERR));
    /* Reloading the option bytes resets the chip. */
    SET_BIT(FLASH->NSCR, FLASH_NSCR_OBL_LAUNCH);
    flash_lock();
    RUVO_CRITICAL_EXIT();
    ruvo_check(!READ_BIT(FLASH->OPTR, FLASH_OPTR_PA15_PUPEN));
}

bool ruvo_hal_flash_program_otp(uint32_t base, const uint8_t* data, uint16_t length) {
    ruvo_assert(base >= RUVO_HAL_FLASH_OTP_BASE);
    ruvo_assert(base + length <= RUVO_HAL_FLASH_OTP_BASE + RUVO_HAL_FLASH_OTP_SIZE);
    ruvo_assert(base % FLASH_QUAD_WORD_SIZE == 0);
    ruvo_assert(data);

    // The whole range is read before anything is written, so a refused call leaves the area as it
    // was.
    for (uint32_t address = base; address < base + length; address += 4) {
        if (READ_REG(FLASH_OTP_WORD(address)) != 0xFFFFFFFFUL)
            return false;
    }
    if (length == 0)
        return true;

    RUVO_CRITICAL_ENTER();
    flash_unlock();
    CLEAR_BIT(FLASH->NSCR, FLASH_NSCR_BWR);
    for (uint32_t offset = 0; offset < length; offset += FLASH_QUAD_WORD_SIZE) {
        uint32_t quad[FLASH_QUAD_WORD_SIZE / 4];
        // A length of 20 makes two quad-words: the second carries 4 data bytes and 12 bytes of
        // 0xFF, the erased value.
        memset(quad, 0xFF, sizeof(quad));
        const uint32_t n =
            length - offset < FLASH_QUAD_WORD_SIZE ? length - offset : FLASH_QUAD_WORD_SIZE;
        memcpy(quad, data + offset, n);

        flash_wait_clear(FLASH_NSSR_BSY, "BSY timeout: QW pre-write");
        if (READ_BIT(FLASH->NSSR, FLASH_NSSR_WDW)) {
            flash_clear_errors();
            flash_wait_clear(FLASH_NSSR_WDW, "WDW timeout: QW pre-write");
        }
        // Old errors are dropped so that the test after the write reports this quad-word alone.
        flash_clear_errors();
        SET_BIT(FLASH->NSCR, FLASH_NSCR_PG);
        // Programming starts once all four words are in the write buffer, so the waits follow the
        // loop.
        for (uint32_t w = 0; w < FLASH_QUAD_WORD_SIZE / 4; w++)
            WRITE_REG(FLASH_OTP_WORD(base + offset + 4 * w), quad[w]);
        flash_wait_clear(FLASH_NSSR_WDW, "WDW timeout: QW write");
        flash_wait_clear(FLASH_NSSR_BSY, "BSY clear timeout: QW write");
        WRITE_REG(FLASH->NSSR, FLASH_NSSR_EOP);
        if (READ_BIT(FLASH->NSSR, FLASH_NSSR_ERRORS))
            ruvo_crash("error: QW write");
        CLEAR_BIT(FLASH->NSCR, FLASH_NSCR_PG);
    }
    CLEAR_BIT(FLASH->NSCR, FLASH_NSCR_PG | FLASH_NSCR_BWR);
    flash_lock();
    RUVO_CRITICAL_EXIT();
    return true;
}

void ruvo_hal_flash_read_otp(uint32_t base, uint8_t* data, uint16_t length) {
    ruvo_assert(base >= RUVO_HAL_FLASH_OTP_BASE);
    ruvo_assert(base + length <= RUVO_HAL_FLASH_OTP_BASE + RUVO_HAL_FLASH_OTP_SIZE);
    ruvo_assert(data || length == 0);
    // The area is read in aligned 32-bit words and the byte is shifted out: offset 6 reads the
    // word at offset 4 and shifts it right by 16.
    for (uint32_t i = 0; i < length; i++) {
        const uint32_t address = base + i;
        const uint32_t word = READ_REG(FLASH_OTP_WORD(address & ~3UL));
        data[i] = (uint8_t)(word >> (8 * (address & 3UL)));
    }
}
