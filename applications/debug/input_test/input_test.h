#pragma once

#include <input.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t ok;
    uint32_t start;
    int32_t encoder;
    int32_t switch_pos; /* an InputKey of the switch, or -1 while none was seen */
} InputTestAppModel;

/* Pins the desktop while it runs; Long Back ends it. */
int32_t input_test_app(void* args);

void input_test_model_reset(InputTestAppModel* model);
/* One Short key: the counters, the switch position, or (Back) a reset. */
void input_test_model_update(InputTestAppModel* model, InputKey key);
/* The back display's content text. */
void input_test_model_format(const InputTestAppModel* model, char* text, size_t size);

#ifdef __cplusplus
}
#endif
