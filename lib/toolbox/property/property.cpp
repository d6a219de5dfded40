/*
 * Builds a key and a value in the caller's work strings and hands both to the callback. The next
 * call with the same context overwrites them, so a callback that keeps the texts must copy them.
 */
#include "property.h"

#include "core/check.h"

#include <stdarg.h>
#include <stdio.h>

void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned nparts, ...) {
    ruvo_check(ctx && ctx->key && ctx->value && ctx->out);
    va_list args;
    va_start(args, nparts);
    ruvo_string_set_str(ctx->key, "");
    for (unsigned i = 0; i < nparts; i++) {
        if (i > 0)
            ruvo_string_push_back(ctx->key, ctx->sep);
        ruvo_string_cat_str(ctx->key, va_arg(args, const char*));
    }
    // The loop has consumed exactly nparts arguments, so args now stands at the value's first one.
    if (fmt) {
        ruvo_string_vprintf(ctx->value, fmt, args);
    } else {
        ruvo_string_set_str(ctx->value, va_arg(args, const char*));
    }
    va_end(args);
    ctx->out(
        ruvo_string_get_cstr(ctx->key), ruvo_string_get_cstr(ctx->value), ctx->last, ctx->context
    );
}

/* Plain printf: the firmware binds it to the calling thread's standard output at link time. */
void property_value_print(const char* key, const char* value, bool last, void* context) {
    (void)last;
    (void)context;
    printf("%-30s: %s\r\n", key, value);
}
