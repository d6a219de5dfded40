/*
 * Serves random words from the hardware generator to one caller at a time. A request takes the
 * mutex, turns the generator on, polls its status register for words, then turns it off and
 * releases the mutex. ruvo_hal_random_init must run first, because it starts the clocks and
 * creates the mutex that the other calls take.
 */
#include "ruvo_hal_random.h"

#include "ruvo_hal_bus.h"

#include <check.h>

#include <stm32u5xx.h>

#include <stdlib.h>
#include <string.h>

#define RNG_SEED_ERROR_DISCARD 12U

RuvoMutex* ruvo_hal_rng_mutex = NULL;

static void rng_lock(void) {
    ruvo_check(ruvo_mutex_acquire(ruvo_hal_rng_mutex, RuvoWaitForever) == RuvoStatusOk);
    SET_BIT(RNG->CR, RNG_CR_RNGEN);
}

static void rng_unlock(void) {
    CLEAR_BIT(RNG->CR, RNG_CR_RNGEN);
    ruvo_check(ruvo_mutex_release(ruvo_hal_rng_mutex) == RuvoStatusOk);
}

/* With the lock held and the generator on: recovers from clock and seed errors. */
static uint32_t rng_read_word(void) {
    for (;;) {
        const uint32_t sr = READ_REG(RNG->SR);
        if (sr & RNG_SR_CECS)
            CLEAR_BIT(RNG->SR, RNG_SR_CEIS);
        // Words produced around a seed error are suspect, so 12 are read and dropped before the
        // status is looked at afresh.
        if (sr & RNG_SR_SECS) {
            CLEAR_BIT(RNG->SR, RNG_SR_SEIS);
            for (uint32_t i = 0; i < RNG_SEED_ERROR_DISCARD; i++) {
                volatile uint32_t discarded = READ_REG(RNG->DR);
                (void)discarded;
            }
            continue;
        }
        if (!(sr & RNG_SR_CECS) && (sr & RNG_SR_DRDY))
            return READ_REG(RNG->DR);
    }
}

void ruvo_hal_random_init(void) {
    /* The generator's kernel clock is HSI48, which nothing else turns on. */
    SET_BIT(RCC->CR, RCC_CR_HSI48ON);
    while (!READ_BIT(RCC->CR, RCC_CR_HSI48RDY)) {
    }
    ruvo_hal_bus_enable(RuvoHalBusRNG);
    MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_RNGSEL, 0);
    ruvo_hal_rng_mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    // Comes last, since ruvo_hal_random_get already needs the clocks and the mutex.
    srand(ruvo_hal_random_get());
}

uint32_t ruvo_hal_random_get(void) {
    rng_lock();
    const uint32_t word = rng_read_word();
    rng_unlock();
    return word;
}

void ruvo_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
    ruvo_check(buf);
    ruvo_check(len > 0);
    rng_lock();
    for (uint32_t i = 0; i < len; i += 4) {
        const uint32_t word = rng_read_word();
        // The last word may be used in part: for len 10 the copies are 4, 4 and 2 bytes.
        const uint32_t n = len - i < 4 ? len - i : 4;
        memcpy(buf + i, &word, n);
    }
    rng_unlock();
}
