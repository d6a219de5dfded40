#pragma once

/* Key/value property output: keys joined from parts, values formatted, each pair handed to
   a callback (the device and power information listings). */

#include "core/string.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
    RuvoString* key; /* work strings, allocated by the caller */
    RuvoString* value;
    PropertyValueCallback out;
    char sep;  /* joins the key parts */
    bool last; /* passed on to out; the caller sets it before the final property */
    void* context;
} PropertyValueContext;

/* The key is the first nparts variable arguments (texts) joined by sep; the value is fmt
   formatted with the remaining arguments, or with fmt null the next argument as it is. */
void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned nparts, ...);

/* A callback that prints each pair as "%-30s: %s\r\n" to standard output. */
void property_value_print(const char* key, const char* value, bool last, void* context);

#ifdef __cplusplus
}
#endif
