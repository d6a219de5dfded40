#pragma once

/* Registry of named records: the owner creates a record once, users open it by name and wait
 * until it exists, so services can start in any order. Names are constant texts that live as
 * long as the system; they are stored, not copied. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the one registry of the system. */
void ruvo_record_init(void);

/* Publishes `data` under `name` and wakes every waiting opener. */
void ruvo_record_create(const char* name, void* data);
/* Waits without limit until the record is created; counts as a holder until closed. */
void* ruvo_record_open(const char* name);
/* Waits at most `timeout` ticks; NULL (and not held) when the record was not created by then. */
void* ruvo_record_open_timeout(const char* name, uint32_t timeout);
void ruvo_record_close(const char* name);
/* False while the record has holders. */
bool ruvo_record_destroy(const char* name);
/* True once the name was created, or opened by someone still waiting. */
bool ruvo_record_exists(const char* name);

#ifdef __cplusplus
}
#endif
