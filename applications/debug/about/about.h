#pragma once

#include <version.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t about_app(void* args);

/* The four version texts as both displays show them. */
void about_format(const Version* version, char* text, size_t size);

#ifdef __cplusplus
}
#endif
