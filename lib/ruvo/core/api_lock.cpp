/*
 * Blocks a caller on one bit of an event flag until the service sets it; the flag itself is the
 * lock.
 */
#include "api_lock.h"

#include "check.h"

RuvoApiLock* ruvo_api_lock_alloc(void) {
    return ruvo_event_flag_alloc();
}

void ruvo_api_lock_wait(RuvoApiLock* lock) {
    ruvo_check(lock);
    uint32_t result =
        ruvo_event_flag_wait(lock, RUVO_API_LOCK_EVENT, RuvoFlagWaitAny, RuvoWaitForever);
    // The wait answers the whole flag word, so an error word fails this test too.
    ruvo_check(result == RUVO_API_LOCK_EVENT);
}

void ruvo_api_lock_free(RuvoApiLock* lock) {
    ruvo_check(lock);
    ruvo_event_flag_free(lock);
}

void ruvo_api_lock_wait_and_free(RuvoApiLock* lock) {
    ruvo_api_lock_wait(lock);
    ruvo_api_lock_free(lock);
}

void ruvo_api_lock_unlock(RuvoApiLock* lock) {
    if (lock)
        ruvo_event_flag_set(lock, RUVO_API_LOCK_EVENT);
}
